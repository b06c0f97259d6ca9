#pragma once

// Joins a video-only and an audio-only fragmented MP4 file (ISO/IEC 14496-12) into one fragmented
// MP4 file with two tracks, without decoding anything: the video input's ftyp, a new moov built from
// both inputs' headers, then every fragment of both inputs in decode-time order with its moof
// patched (sequence number, track id, absolute base data offset).

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "models/app_error.h"

class QFile;

namespace zorbel {

// A muxing failure. message() is the message alone; the text form is "Mp4MuxException: " + message.
class Mp4MuxException : public ZorbelError {
public:
    explicit Mp4MuxException(QString message);
    QString toString() const override { return _text; }
    const char *what() const noexcept override { return _utf8.c_str(); }

private:
    QString _text;
    std::string _utf8;
};

class Mp4Muxer {
public:
    using IsCancelled = std::function<bool()>;
    using OnProgress = std::function<void(qint64 done, qint64 total)>;

    // Writes outputPath (created or truncated) from the two inputs. `duration`, when given, goes into
    // the movie, track and fragment-duration headers. isCancelled is polled before each fragment;
    // onProgress gets (fragment bytes written, all fragment bytes) after each fragment. Fails with
    // Mp4MuxException, or FilesystemError when a file cannot be opened, read or written; a half-written
    // output is left for the caller to delete.
    static QCoro::Task<void> mux(QString videoPath, QString audioPath, QString outputPath,
                                 std::optional<std::chrono::microseconds> duration = std::nullopt,
                                 IsCancelled isCancelled = {}, OnProgress onProgress = {});

    // The join while the two renditions stream in: the joined file starts with the head made from
    // their initialisation sections, and each media entry of either one is written behind it as it
    // arrives, then patched where it stands (patchEntry). Nothing is copied a second time.

    // The joined file's head (the video's ftyp, one moov with both tracks, as mux() makes them) from
    // the initialisation sections the two files hold (and nothing else: a fragment there fails).
    // Fails with Mp4MuxException as mux() does, FilesystemError when a file cannot be read.
    static QByteArray joinedHead(const QString &videoInitPath, const QString &audioInitPath);

    // Patches the boxes of one media entry written at [from, to) of `file` (open for reading and
    // writing) for the joined file: each moof gets the next sequence number (`sequence` is the last
    // one given and moves on), the track id, and its absolute base data offsets moved from where
    // the entry's first byte stood in its rendition (`inputOffset`) to `from`; a last box of size 0
    // ("to the end") gets its real size; index boxes (sidx, mfra) and another header (ftyp, moov)
    // become free space, as mux() leaves them out. Fails with Mp4MuxException ("broken ... box in
    // `name`") when the boxes do not fill the entry exactly, FilesystemError when the file cannot
    // be read or written.
    static void patchEntry(QFile &file, qint64 from, qint64 to, quint32 trackId, qint64 inputOffset,
                           quint32 &sequence, const QString &name);

    // Shared box helpers (also used by the M4A extractor and the UDP tracker client).

    // A box with an 8-byte header: 32-bit size (8 + the children's lengths), the type, the children.
    // Throws std::length_error when the result cannot be described by a 32-bit size.
    static QByteArray _box(const char *type, const QList<QByteArray> &children);
    // 32-bit big-endian unsigned read. Throws std::out_of_range when the 4 bytes are not all inside.
    static quint32 _readU32(const QByteArray &bytes, qint64 offset);
    // The same for 64 bits.
    static quint64 _readU64(const QByteArray &bytes, qint64 offset);
    // The 4 big-endian bytes of `value`.
    static QByteArray _u32Bytes(quint32 value);

    // One child box found in a byte array: [start, end) inside the array.
    struct _BoxRef {
        QByteArray type;
        qint64 start = 0;
        qint64 end = 0;
        qint64 size() const { return end - start; }
    };
    // The children in [from, to), 32-bit sizes only. The list ends at a child whose size is below 8 or
    // that would run past `to`.
    static QList<_BoxRef> _children(const QByteArray &bytes, qint64 from, qint64 to);

    // The header of the top-level box at `offset` in a file of `length` bytes: its type, its size (the
    // 64-bit form read; a size field of 0, "to the end of the file", made the real size) and the size
    // of the header itself.
    struct _BoxHeader {
        QByteArray type;
        qint64 size = 0;
        int headerSize = 8; // 16 with a 64-bit size
        bool runsToEnd = false;
    };
    // nullopt where a walk over the file's boxes has to stop: fewer than 8 header bytes, a 64-bit size
    // that is missing or beyond qint64, or a size smaller than its header. A size running past the end
    // of the file is returned as it is. Fails with FilesystemError when the file cannot be read.
    static std::optional<_BoxHeader> _readBoxHeader(QFile &file, qint64 offset, qint64 length);

    // One fragment of an input: its moof and every box after it up to the next moof.
    struct _Frag {
        qint64 moofOffset = 0;
        qint64 moofSize = 0;
        qint64 end = 0;
        quint64 decodeTime = 0;
        int moofHeaderSize = 8; // 16 when the moof has a 64-bit size
    };

    struct _Track;

private:
    static QCoro::Task<void> _write(std::shared_ptr<_Track> video, std::shared_ptr<_Track> audio,
                                    std::optional<std::chrono::microseconds> duration, IsCancelled isCancelled,
                                    OnProgress onProgress, QString outputPath);
    static QByteArray _buildMoov(const _Track &video, const _Track &audio,
                                 std::optional<std::chrono::microseconds> duration);
    static QByteArray _mehd(quint64 durationUnits);
    static QByteArray _trex(const std::optional<QByteArray> &source, quint32 trackId);
    static void _setTrackId(QByteArray &trak, quint32 trackId, const QString &name);
    static void _setTkhdDuration(QByteArray &trak, quint64 duration, const QString &name);
    static void _setMvhdDuration(QByteArray &mvhd, quint64 duration, const QString &name);
    static void _patchMoof(QByteArray &moof, int headerSize, quint32 trackId, quint32 sequenceNumber,
                           qint64 inputOffset, qint64 outputOffset, const QString &name);

    friend struct _Track;
};

} // namespace zorbel
