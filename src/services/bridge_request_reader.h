#pragma once

// The bridge's reader of one HTTP/1.1 request, fed with the bytes of a connection as they arrive.
// It is bounded everywhere: the request line and header block together at most kMaxHeaderBytes,
// at most kMaxHeaders header lines, and a body of at most kMaxBodyBytes (a longer declared body is
// read up to that many bytes). It never reads more than one request per connection.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace zorbel {

struct BridgeRequest {
    QByteArray method;
    QByteArray target; // the request URI as sent
    QByteArray path;   // the target up to "?" or "#"
    // Header lines in arrival order, names in lower case, values trimmed.
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The value of the first header of that (lower-case) name.
    std::optional<QByteArray> header(const QByteArray &name) const;
    // How many header lines have that name.
    int headerCount(const QByteArray &name) const;
};

class BridgeRequestReader {
public:
    static constexpr qsizetype kMaxHeaderBytes = 16 * 1024;
    static constexpr int kMaxHeaders = 100;
    static constexpr qsizetype kMaxBodyBytes = 65536;

    enum class State {
        readingHead, // more bytes needed before the headers end
        readingBody, // headers read; more body bytes needed
        complete,    // the request (with at most kMaxBodyBytes of its body) is read
        failed,      // malformed or over a limit: see failureStatus()
    };

    // Takes the next bytes of the connection and says where the request stands. Bytes after a
    // complete request are ignored.
    State feed(const QByteArray &bytes);
    State state() const { return _state; }

    // Once the headers are read: the request (its body grows until complete).
    const BridgeRequest &request() const { return _request; }
    // The HTTP status to answer a failed request with: 400 (malformed), 431 (header block over
    // its limit), 501 (a transfer coding other than none).
    int failureStatus() const { return _failureStatus; }
    QString failureReason() const { return _failureReason; }

private:
    State fail(int status, QString reason);
    State parseHead(const QByteArray &head);

    State _state = State::readingHead;
    QByteArray _buffer;
    BridgeRequest _request;
    qsizetype _bodyWanted = 0;
    int _failureStatus = 0;
    QString _failureReason;
};

} // namespace zorbel
