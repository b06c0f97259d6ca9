/*
 * Joins FLV files into one by copying their tags with new time stamps, without decoding any media.
 * FlvJoiner::join() reads the parts in the given order through flv::PartReader, which splits the
 * bytes into tags and throws on damaged input. flv::Joiner takes the tags between beginPart() and
 * endPart(), drops those that would not fit a joined file and writes the rest through a callback.
 * Its _offset carries the end of one part to the start of the next.
 */
#include "media/flv_joiner.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/async.h"
#include "core/file_io.h"

namespace zorbel {

FlvJoinException::FlvJoinException(QString message)
    : ZorbelError(message), _text(QStringLiteral("FlvJoinException: ") + message), _utf8(_text.toStdString()) {}

namespace {

constexpr qint64 kBufferSize = 1024 * 1024;
// The join hands the event loop a turn after this many part bytes, and reports its progress.
constexpr qint64 kYieldBytes = 4 * 1024 * 1024;
// The file header may be followed by this much before the first tag (version 1 has none).
constexpr qint64 kMaxHeaderExtra = 1024;
// Time stamps are 32-bit signed milliseconds.
constexpr qint64 kMaxTimestamp = 0x7fffffff;
// A gap between two frames of one kind above this is no frame's length.
constexpr qint64 kMaxFrameGap = 10000;

constexpr quint8 kAudio = 8;
constexpr quint8 kVideo = 9;

// FLV numbers are big-endian: 01 02 03 reads as 66051. The uchar casts keep bytes above 0x7f from
// being sign-extended.
quint32 u24(const char *at) { return quint32(uchar(at[0])) << 16 | quint32(uchar(at[1])) << 8 | uchar(at[2]); }
quint32 u32(const char *at) { return quint32(uchar(at[0])) << 24 | u24(at + 1); }
void putU24(char *at, quint32 v) {
    at[0] = char((v >> 16) & 0xff);
    at[1] = char((v >> 8) & 0xff);
    at[2] = char(v & 0xff);
}
void putU32(char *at, quint32 v) {
    at[0] = char((v >> 24) & 0xff);
    putU24(at + 1, v);
}

// Whether the tag's body is the codec configuration of its stream: an AVC (7) or HEVC (12) video
// packet, or an AAC (10) audio packet, of packet type 0.
bool isSequenceHeader(quint8 type, const QByteArray &data) {
    if (data.size() < 2 || data[1] != 0) return false;
    if (type == kVideo) {
        // The low four bits name the codec, the high ones the frame type: 0x17 is a key frame (1)
        // of AVC (7). Audio keeps its format in the high four bits instead, so 0xAF gives 10.
        const int codec = uchar(data[0]) & 0x0f;
        return codec == 7 || codec == 12;
    }
    return type == kAudio && (uchar(data[0]) >> 4) == 10;
}

// Whether the tag marks the end of an AVC or HEVC stream (packet type 2): a muxer writes one at
// the end of each part, which inside the joined file would end the picture there.
bool isEndOfSequence(quint8 type, const QByteArray &data) {
    if (type != kVideo || data.size() < 2 || data[1] != 2) return false;
    const int codec = uchar(data[0]) & 0x0f;
    return codec == 7 || codec == 12;
}

} // namespace

namespace flv {

PartReader::PartReader(Read read, QString name) : _read(std::move(read)), _name(std::move(name)) {
    char header[9];
    if (readUpTo(header, 9) != 9 || std::memcmp(header, "FLV", 3) != 0 || header[3] != 1)
        throw FlvJoinException(QStringLiteral("%1 is no FLV file").arg(_name));
    _flags = quint8(uchar(header[4]) & 0x05);
    const qint64 dataOffset = u32(header + 5);
    if (dataOffset < 9 || dataOffset > 9 + kMaxHeaderExtra)
        throw FlvJoinException(QStringLiteral("%1 has a header of %2 bytes").arg(_name).arg(dataOffset));
    // The range check above bounds the skipped length by this array's size.
    char skip[kMaxHeaderExtra];
    readExactly(skip, dataOffset - 9, "its header");
    char firstSize[4];
    const qint64 got = readUpTo(firstSize, 4);
    // A file that stops right after its header counts as a part without tags, which
    // Joiner::endPart() then refuses.
    if (got == 0) _ended = true;
    else if (got != 4) throw FlvJoinException(QStringLiteral("%1 stops inside its header").arg(_name));
}

// One read may return less than asked, as at the end of join()'s buffer, so it repeats until the
// length is reached or a read gives nothing. A short count thus means that the input has ended.
qint64 PartReader::readUpTo(char *into, qint64 length) {
    qint64 done = 0;
    while (done < length) {
        const qint64 got = _read(into + done, length - done);
        if (got <= 0) break;
        done += got;
    }
    _consumed += done;
    return done;
}

void PartReader::readExactly(char *into, qint64 length, const char *what) {
    if (readUpTo(into, length) != length)
        throw FlvJoinException(QStringLiteral("%1 stops inside %2").arg(_name, QLatin1String(what)));
}

std::optional<Tag> PartReader::next() {
    if (_ended) return std::nullopt;
    char header[11];
    const qint64 got = readUpTo(header, 11);
    // Ending exactly between two tags is a normal end; a partial tag header is an error.
    if (got == 0) {
        _ended = true;
        return std::nullopt;
    }
    if (got != 11) throw FlvJoinException(QStringLiteral("%1 stops inside a tag").arg(_name));
    // The filter bit marks an encrypted body, which no player of a plain file reads.
    if (uchar(header[0]) & 0x20) throw FlvJoinException(QStringLiteral("%1 is encrypted").arg(_name));
    Tag tag;
    tag.type = quint8(uchar(header[0]) & 0x1f);
    const qint64 size = u24(header + 1);
    // The low 24 bits come first and the top 8 behind them: 00 00 01 followed by 01 is 0x01000001,
    // or 16777217 ms.
    tag.timestamp = qint64(quint32(u24(header + 4)) | quint32(uchar(header[7])) << 24);
    tag.data.resize(size);
    readExactly(tag.data.data(), size, "a tag");
    char previous[4];
    const qint64 trailer = readUpTo(previous, 4);
    if (trailer == 0) _ended = true; // a last tag without its size behind it
    else if (trailer != 4) throw FlvJoinException(QStringLiteral("%1 stops inside a tag").arg(_name));
    return tag;
}

Joiner::Joiner(Write write) : _write(std::move(write)) {}

void Joiner::beginPart(const PartReader &part) {
    if (!_started) {
        _started = true;
        // The nine header bytes with the flags of this first part, then the zero size that stands
        // before the first tag.
        char header[13] = {'F', 'L', 'V', 1, char(part.flags()), 0, 0, 0, 9, 0, 0, 0, 0};
        _write(header, 13);
    }
    // Base and frame times start afresh, since each part is timed on its own. _offset and the
    // codec configurations carry over.
    _partBase.reset();
    _partHasMedia = false;
    for (Kind *kind : {&_audio, &_video}) kind->last.reset(), kind->beforeLast.reset();
}

void Joiner::add(const Tag &tag) {
    if (tag.type != kAudio && tag.type != kVideo) return; // script data describes one part alone
    if (isEndOfSequence(tag.type, tag.data)) return;
    if (!_partBase) _partBase = tag.timestamp;
    // Time counts from the first audio or video tag kept from the part: with _offset 10000 and
    // base 500, a stamp of 540 becomes 10040. A tag stamped before the base is put at _offset.
    const qint64 at = _offset + std::max<qint64>(0, tag.timestamp - *_partBase);
    if (at > kMaxTimestamp) throw FlvJoinException(QStringLiteral("the parts last longer than an FLV file can"));
    Kind &kind = kindOf(tag.type);
    if (isSequenceHeader(tag.type, tag.data)) {
        if (tag.data == kind.config) return; // the configuration in force, repeated
        // A changed configuration is written and becomes the one to compare with. It does not
        // count as media, so endPart() refuses a part that holds configurations alone.
        kind.config = tag.data;
    } else {
        kind.beforeLast = kind.last;
        kind.last = at;
        _partHasMedia = true;
    }
    char header[11];
    header[0] = char(tag.type);
    putU24(header + 1, quint32(tag.data.size()));
    putU24(header + 4, quint32(at) & 0xffffff);
    header[7] = char((quint32(at) >> 24) & 0xff);
    putU24(header + 8, 0);
    char size[4];
    // The trailing size counts the 11 header bytes and the body, not its own four.
    putU32(size, quint32(11 + tag.data.size()));
    _write(header, 11);
    _write(tag.data.constData(), tag.data.size());
    _write(size, 4);
    ++_written;
}

void Joiner::endPart(const QString &name) {
    if (!_partHasMedia) throw FlvJoinException(QStringLiteral("%1 holds no audio or video").arg(name));
    // The part ends one frame after its last one, of whichever kind ends later.
    qint64 end = _offset;
    for (const Kind *kind : {&_audio, &_video}) {
        if (!kind->last) continue;
        // The gap between the last two frames stands for the length of the last one: audio at 9977
        // and 10000 ends at 10023, video at 9950 and 9990 ends at 10030, so the next part starts
        // at 10030. A single frame, or a gap of zero or above the limit, counts as 1 ms.
        qint64 frame = 1;
        if (kind->beforeLast) {
            const qint64 gap = *kind->last - *kind->beforeLast;
            if (gap > 0 && gap <= kMaxFrameGap) frame = gap;
        }
        end = std::max(end, *kind->last + frame);
    }
    _offset = end;
}

} // namespace flv

// The arguments are taken by value because the coroutine still uses them after it has been
// suspended.
QCoro::Task<void> FlvJoiner::join(QStringList partPaths, QString outputPath, IsCancelled isCancelled,
                                  OnProgress onProgress) {
    using namespace file_io;
    // Both checks come before the output is opened, so a refused call does not touch it.
    if (partPaths.isEmpty()) throw FlvJoinException(QStringLiteral("no part to join"));
    if (partPaths.size() > kMaxParts)
        throw FlvJoinException(QStringLiteral("%1 parts, more than %2").arg(partPaths.size()).arg(kMaxParts));

    qint64 total = 0;
    for (const QString &path : partPaths) total += std::max<qint64>(0, QFileInfo(path).size());

    QFile output(outputPath);
    openWrite(output);
    // Held until the output is closed and then thrown on, so success and failure share one close.
    std::exception_ptr failure;
    try {
        QByteArray pending;
        pending.reserve(kBufferSize);
        // Collects the three writes made for each tag, so that the file is written in large
        // blocks.
        flv::Joiner joiner([&](const char *data, qint64 length) {
            pending.append(data, length);
            if (pending.size() >= kBufferSize) {
                writeAll(output, pending.constData(), pending.size());
                pending.clear();
            }
        });
        qint64 before = 0, reported = 0;
        for (qsizetype i = 0; i < partPaths.size(); ++i) {
            const QString name = QStringLiteral("part %1").arg(i + 1);
            std::unique_ptr<QFile> file = openRead(partPaths[i]);
            QByteArray buffer(kBufferSize, Qt::Uninitialized);
            qint64 fileOffset = 0, bufferAt = 0, bufferEnd = 0;
            flv::PartReader part(
                [&](char *into, qint64 length) -> qint64 {
                    // Refilled only when used up; a request that spans the edge gets the rest now,
                    // and readUpTo() asks again.
                    if (bufferAt == bufferEnd) {
                        bufferEnd = readAt(*file, fileOffset, buffer.data(), kBufferSize);
                        fileOffset += bufferEnd;
                        bufferAt = 0;
                        if (bufferEnd == 0) return 0;
                    }
                    const qint64 n = std::min(length, bufferEnd - bufferAt);
                    std::memcpy(into, buffer.constData() + bufferAt, size_t(n));
                    bufferAt += n;
                    return n;
                },
                name);
            joiner.beginPart(part);
            while (const std::optional<flv::Tag> tag = part.next()) {
                joiner.add(*tag);
                const qint64 done = before + part.consumed();
                // Cancelling, progress and the event loop's turn share this step. The count runs
                // on across parts, so small parts add up to it.
                if (done - reported >= kYieldBytes) {
                    reported = done;
                    if (isCancelled && isCancelled()) throw FlvJoinException(QStringLiteral("cancelled"));
                    if (onProgress) onProgress(done, total);
                    co_await delay(std::chrono::milliseconds(0));
                }
            }
            joiner.endPart(name);
            before += part.consumed();
        }
        // What is left below the block size has to be written here, or the file would lose its
        // last tags.
        if (!pending.isEmpty()) writeAll(output, pending.constData(), pending.size());
        flush(output);
        if (onProgress) onProgress(total, total);
    } catch (...) {
        failure = std::current_exception();
    }
    output.close();
    if (failure) std::rethrow_exception(failure);
}

} // namespace zorbel
