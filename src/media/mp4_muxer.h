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

#include "core/app_error.h"
#include "media/mp4_boxes.h"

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

    // The 32-bit big-endian read of the box unit (media/mp4_boxes.h), by the name the UDP
    // tracker client reads its replies with. Throws std::out_of_range when the 4 bytes are not all
    // inside.
    static quint32 _readU32(const QByteArray &bytes, qint64 offset) { return mp4::readU32(bytes, offset); }

private:
    // The box builder by the name the muxer's description gives it; the rules are the box unit's.
    static QByteArray _box(const char *type, const QList<QByteArray> &children) { return mp4::box(type, children); }

    // One fragment of an input: its moof and every box after it up to the next moof.
    struct _Frag {
        qint64 moofOffset = 0;
        qint64 moofSize = 0;
        qint64 end = 0;
        quint64 decodeTime = 0;
        int moofHeaderSize = 8; // 16 when the moof has a 64-bit size
    };
    // One opened input (defined with the muxer's code).
    struct _Track;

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
