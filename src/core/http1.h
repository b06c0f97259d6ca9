#pragma once

// Readers of HTTP/1.1 answers as they come off a connection (RFC 9112): the head (status line and
// header fields) and the chunked transfer coding. Both read outside bytes, are bounded, never throw
// and say "no" (an error text) to anything they cannot read exactly.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace zorbel::http1 {

// The head of an answer, read from the start of `bytes`.
struct Head {
    int status = 0;
    int minorVersion = 1; // HTTP/1.<minor>
    // One entry per field name, in the order first seen, the name as first written: repeated lines
    // joined with ", " (Set-Cookie with "\n"), values trimmed.
    QList<QPair<QByteArray, QByteArray>> fields;
    qsizetype length = 0; // bytes of the head, its empty line included
};
struct HeadResult {
    std::optional<Head> head; // set when complete and well formed
    QString error;            // set when the bytes can never be a head
    bool complete() const { return head.has_value(); }
    bool failed() const { return !error.isEmpty(); }
};
// A head that has not ended within `maxBytes` fails; one that may still end gives neither a head
// nor an error. Lines end with CRLF or a bare LF.
HeadResult parseHead(QByteArrayView bytes, qsizetype maxBytes);

// The value of a field of a head (name in any case), or a null array.
QByteArray field(const Head &head, QByteArrayView name);
// Whether a comma-separated field value holds `token` (any case), as Connection: close does.
bool hasToken(QByteArrayView value, QByteArrayView token);

// The chunked transfer coding, decoded as the bytes arrive. feed() reads from `in` and appends the
// data of the chunks to `out`; it stops at the end of the coding (the last chunk and its trailer
// section), and returns how many of the bytes it read. Bytes after the end are left unread.
class ChunkedDecoder {
public:
    explicit ChunkedDecoder(qsizetype maxLineBytes = 4096, qsizetype maxTrailerBytes = 64 * 1024)
        : _maxLine(maxLineBytes), _maxTrailer(maxTrailerBytes) {}

    qsizetype feed(QByteArrayView in, QByteArray &out);
    bool finished() const { return _state == State::Done; }
    bool failed() const { return _state == State::Failed; }
    QString error() const { return _error; }

private:
    enum class State { Size, Data, DataEnd, Trailer, Done, Failed };
    qsizetype fail(const QString &text, qsizetype used);
    State _state = State::Size;
    qint64 _left = 0;       // data bytes left in the current chunk
    QByteArray _line;       // the line being read (a size line, a data end or a trailer field)
    qsizetype _trailerBytes = 0;
    qsizetype _maxLine;
    qsizetype _maxTrailer;
    QString _error;
};

} // namespace zorbel::http1
