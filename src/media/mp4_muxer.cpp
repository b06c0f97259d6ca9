#include "media/mp4_muxer.h"

#include "core/clock.h"
#include "core/file_io.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <unistd.h>

namespace zorbel {

using namespace file_io;

namespace {

constexpr qint64 kBufferSize = 1048576;
// The copy hands the event loop a turn after this many bytes, so that a long join keeps the program
// responsive.
constexpr qint64 kYieldBytes = 4 * 1048576;
constexpr int kYieldFragments = 256;

// Moves up to `length` bytes at `from` in `input` to `at` in `output` inside the kernel
// (copy_file_range: no pass through our memory, and file systems that can share extents do), in
// one call. Returns the bytes moved (0 at the end of the input), or -1 when this pair of files cannot
// be copied that way (another file system, a kernel or file system without it): nothing was moved
// then. A failure of the disk (full, quota, I/O) is a FilesystemError.
qint64 copyInKernel(QFile &input, qint64 from, QFile &output, qint64 at, qint64 length) {
    loff_t in = from;
    loff_t out = at;
    for (;;) {
        const ssize_t n = ::copy_file_range(input.handle(), &in, output.handle(), &out, size_t(length), 0);
        if (n >= 0) return n;
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP ||
            error == EBADF || error == EPERM || error == ETXTBSY)
            return -1;
        throw FilesystemError(QStringLiteral("Cannot write %1: %2").arg(file_io::nameOf(output), QString::fromLocal8Bit(std::strerror(error))));
    }
}

// A box of `type` that is too short for the field being read or patched is a broken input.
[[noreturn]] void broken(const QByteArray &type, const QString &name) {
    throw Mp4MuxException(QStringLiteral("broken %1 box in %2").arg(QString::fromLatin1(type), name));
}

void need(const QByteArray &box, qint64 bytes, const QByteArray &type, const QString &name) {
    if (box.size() < bytes) broken(type, name);
}

int versionOf(const QByteArray &box) { return box.size() > 8 && quint8(box[8]) == 1 ? 1 : 0; }

std::optional<QByteArray> child(const QByteArray &box, const char *type) {
    for (const auto &c : mp4::children(box, 8, box.size()))
        if (c.type == type) return box.mid(c.start, c.size());
    return std::nullopt;
}

} // namespace

Mp4MuxException::Mp4MuxException(QString message)
    : ZorbelError(message), _text(QStringLiteral("Mp4MuxException: ") + message), _utf8(_text.toStdString()) {}

// ---------------------------------------------------------------------------------------------------
// Opening an input

struct Mp4Muxer::_Track {
    std::unique_ptr<QFile> file;
    QString name;
    QByteArray ftyp;
    QByteArray mvhd;
    QByteArray trak;
    std::optional<QByteArray> trex;
    quint32 movieTimescale = 0;
    quint32 mediaTimescale = 0;
    QList<_Frag> fragments;
    qint64 fragmentBytes = 0;
    // A last box whose size field said "to the end of the file" (offset of that field, real size):
    // the copy writes the real size there, since the box is no longer last in the output.
    std::optional<std::pair<qint64, qint64>> toEnd;

    static QString _name(const QString &path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

    // With `headerOnly` the file holds an initialisation section alone: no fragment is wanted.
    static std::shared_ptr<_Track> open(const QString &path, bool headerOnly = false) {
        auto t = std::make_shared<_Track>();
        t->file = openRead(path);
        t->name = _name(path);
        try {
            t->_parse(t->file->size(), headerOnly);
        } catch (...) {
            t->file->close();
            throw;
        }
        return t;
    }

    static quint64 _decodeTime(const QByteArray &moof, int headerSize, const QString &name) {
        for (const auto &traf : mp4::children(moof, headerSize, moof.size())) {
            if (traf.type != "traf") continue;
            for (const auto &c : mp4::children(moof, traf.start + 8, traf.end)) {
                if (c.type != "tfdt") continue;
                const QByteArray tfdt = moof.mid(c.start, c.size());
                if (versionOf(tfdt) == 1) {
                    need(tfdt, 20, "tfdt", name);
                    return mp4::readU64(tfdt, 12);
                }
                need(tfdt, 16, "tfdt", name);
                return _readU32(tfdt, 12);
            }
        }
        return 0;
    }

    static quint32 _timescale(const QByteArray &box, const QByteArray &type, const QString &name) {
        const int at = versionOf(box) == 1 ? 28 : 20;
        need(box, at + 4, type, name);
        return _readU32(box, at);
    }
    static quint32 _mvhdTimescale(const QByteArray &mvhd, const QString &name) { return _timescale(mvhd, "mvhd", name); }
    static quint32 _mdhdTimescale(const QByteArray &trak, const QString &name) {
        const auto mdia = child(trak, "mdia");
        if (!mdia) return 0;
        const auto mdhd = child(*mdia, "mdhd");
        if (!mdhd) return 0;
        return _timescale(*mdhd, "mdhd", name);
    }

    void _parse(qint64 length, bool headerOnly) {
        std::optional<QByteArray> moov;
        qint64 p = 0;
        while (p + 8 <= length) {
            const auto header = mp4::readBoxHeader(*file, p, length);
            if (!header || header->size > length - p) break;
            const auto &[type, size, headerSize, runsToEnd] = *header;

            if (type == "ftyp") {
                // The first ftyp is the file's; a later one (a trailing box of size 0, "to the end",
                // among them) is dropped: copied to the head of the output it would swallow every
                // box behind it. What is written carries an 8-byte header with its real size.
                if (ftyp.isEmpty()) {
                    const QByteArray body = readBytes(*file, p + headerSize, size - headerSize);
                    if (body.size() != size - headerSize) broken("ftyp", name);
                    try {
                        ftyp = _box("ftyp", {body});
                    } catch (const std::length_error &) {
                        broken("ftyp", name);
                    }
                }
            } else if (type == "moov") {
                // Held with an 8-byte header so that its children start at byte 8 whatever the input's
                // size form was.
                QByteArray body = readBytes(*file, p + headerSize, size - headerSize);
                if (body.size() != size - headerSize) broken("moov", name);
                try {
                    moov = _box("moov", {body});
                } catch (const std::length_error &) {
                    broken("moov", name);
                }
            } else if (type == "moof") {
                QByteArray moof = readBytes(*file, p, size);
                if (moof.size() != size) broken("moof", name);
                fragments.append(_Frag{p, size, p + size, _decodeTime(moof, headerSize, name), headerSize});
                if (runsToEnd) toEnd.emplace(p, size);
            } else if (type == "sidx" || type == "mfra") {
                // index boxes of the inputs are not carried over
            } else if (!fragments.isEmpty()) {
                fragments.last().end = p + size;
                if (runsToEnd) toEnd.emplace(p, size);
            }
            p += size;
        }

        if (ftyp.isEmpty() || !moov) throw Mp4MuxException(QStringLiteral("no MP4 header in ") + name);
        if (!headerOnly && fragments.isEmpty()) throw Mp4MuxException(name + QStringLiteral(" is not fragmented MP4"));
        if (headerOnly && !fragments.isEmpty())
            throw Mp4MuxException(QStringLiteral("media fragments in the initialisation section of ") + name);
        const auto firstTrak = child(*moov, "trak");
        if (!firstTrak) throw Mp4MuxException(QStringLiteral("no track in ") + name);
        const auto firstMvhd = child(*moov, "mvhd");
        if (!firstMvhd) throw Mp4MuxException(QStringLiteral("no movie header in ") + name);
        trak = *firstTrak;
        mvhd = *firstMvhd;
        if (const auto mvex = child(*moov, "mvex")) trex = child(*mvex, "trex");
        movieTimescale = _mvhdTimescale(mvhd, name);
        mediaTimescale = _mdhdTimescale(trak, name);
        for (const auto &f : fragments) fragmentBytes += f.end - f.moofOffset;
        if (toEnd && toEnd->second > qint64(std::numeric_limits<quint32>::max())) broken("mdat", name);
    }
};

// ---------------------------------------------------------------------------------------------------
// The new moov

namespace {

std::optional<mp4::BoxRef> childRef(const QByteArray &box, const char *type) {
    for (const auto &c : mp4::children(box, 8, box.size()))
        if (c.type == type) return c;
    return std::nullopt;
}

} // namespace

void Mp4Muxer::_setTrackId(QByteArray &trak, quint32 trackId, const QString &name) {
    const auto ref = childRef(trak, "tkhd");
    if (!ref) return;
    QByteArray tkhd = trak.mid(ref->start, ref->size());
    const int at = versionOf(tkhd) == 1 ? 28 : 20;
    need(tkhd, at + 4, "tkhd", name);
    mp4::writeU32(trak, ref->start + at, trackId);
}

void Mp4Muxer::_setTkhdDuration(QByteArray &trak, quint64 duration, const QString &name) {
    const auto ref = childRef(trak, "tkhd");
    if (!ref) return;
    QByteArray tkhd = trak.mid(ref->start, ref->size());
    if (versionOf(tkhd) == 1) {
        need(tkhd, 44, "tkhd", name);
        mp4::writeU64(trak, ref->start + 36, duration);
    } else {
        need(tkhd, 32, "tkhd", name);
        mp4::writeU32(trak, ref->start + 28, quint32(duration));
    }
}

void Mp4Muxer::_setMvhdDuration(QByteArray &mvhd, quint64 duration, const QString &name) {
    if (versionOf(mvhd) == 1) {
        need(mvhd, 40, "mvhd", name);
        mp4::writeU64(mvhd, 32, duration);
    } else {
        need(mvhd, 28, "mvhd", name);
        mp4::writeU32(mvhd, 24, quint32(duration));
    }
}

QByteArray Mp4Muxer::_mehd(quint64 durationUnits) {
    QByteArray body(4, '\0'); // version 0, flags 0
    body += mp4::u32Bytes(quint32(durationUnits));
    return _box("mehd", {body});
}

QByteArray Mp4Muxer::_trex(const std::optional<QByteArray> &source, quint32 trackId) {
    if (source && source->size() >= 16) {
        QByteArray copy = *source;
        mp4::writeU32(copy, 12, trackId);
        return copy;
    }
    QByteArray body(4, '\0');
    body += mp4::u32Bytes(trackId);
    body += mp4::u32Bytes(1);
    body += QByteArray(12, '\0');
    return _box("trex", {body});
}

QByteArray Mp4Muxer::_buildMoov(const _Track &video, const _Track &audio,
                                std::optional<std::chrono::microseconds> duration) {
    QByteArray mvhd = video.mvhd;
    need(mvhd, 12, "mvhd", video.name);
    mp4::writeU32(mvhd, mvhd.size() - 4, 3);

    QByteArray videoTrak = video.trak;
    QByteArray audioTrak = audio.trak;
    _setTrackId(videoTrak, 1, video.name);
    _setTrackId(audioTrak, 2, audio.name);

    QList<QByteArray> mvexChildren;
    if (duration) {
        const quint64 ms = quint64(std::max<qint64>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*duration).count()));
        // ms × timescale cannot overflow 64 bits in a human lifetime of media, but the product is
        // computed in 128 bits all the same.
        const unsigned __int128 product = (unsigned __int128)ms * video.movieTimescale;
        const quint64 d = quint64(product / 1000);
        _setMvhdDuration(mvhd, d, video.name);
        _setTkhdDuration(videoTrak, d, video.name);
        _setTkhdDuration(audioTrak, d, audio.name);
        mvexChildren << _mehd(d);
    }
    if (video.trex && video.trex->size() < 16) broken("trex", video.name);
    if (audio.trex && audio.trex->size() < 16) broken("trex", audio.name);
    mvexChildren << _trex(video.trex, 1) << _trex(audio.trex, 2);
    try {
        return _box("moov", {mvhd, videoTrak, audioTrak, _box("mvex", mvexChildren)});
    } catch (const std::length_error &) {
        throw Mp4MuxException(QStringLiteral("the joined movie header is too large"));
    }
}

// ---------------------------------------------------------------------------------------------------
// Writing

void Mp4Muxer::_patchMoof(QByteArray &moof, int headerSize, quint32 trackId, quint32 sequenceNumber,
                          qint64 inputOffset, qint64 outputOffset, const QString &name) {
    const qint64 delta = outputOffset - inputOffset;
    for (const auto &c : mp4::children(moof, headerSize, moof.size())) {
        if (c.type == "mfhd") {
            if (c.size() < 16) broken("mfhd", name);
            mp4::writeU32(moof, c.start + 12, sequenceNumber);
        } else if (c.type == "traf") {
            for (const auto &t : mp4::children(moof, c.start + 8, c.end)) {
                if (t.type != "tfhd") continue;
                if (t.size() < 16) broken("tfhd", name);
                mp4::writeU32(moof, t.start + 12, trackId);
                if (quint8(moof[t.start + 11]) & 0x01) {
                    if (t.size() < 24) broken("tfhd", name);
                    const quint64 base = mp4::readU64(moof, t.start + 16);
                    qint64 moved = 0;
                    if (base > quint64(std::numeric_limits<qint64>::max()) ||
                        __builtin_add_overflow(qint64(base), delta, &moved) || moved < 0)
                        broken("tfhd", name);
                    mp4::writeU64(moof, t.start + 16, quint64(moved));
                }
            }
        }
    }
}


QCoro::Task<void> Mp4Muxer::_write(std::shared_ptr<_Track> video, std::shared_ptr<_Track> audio,
                                   std::optional<std::chrono::microseconds> duration, IsCancelled isCancelled,
                                   OnProgress onProgress, QString outputPath) {
    const QByteArray moov = _buildMoov(*video, *audio, duration);
    QFile output(outputPath);
    openWrite(output);

    std::exception_ptr failure;
    try {
        writeAll(output, video->ftyp.constData(), video->ftyp.size());
        writeAll(output, moov.constData(), moov.size());
        // Made only when a fragment cannot be moved inside the kernel.
        QByteArray buffer;
        // Cleared at the first pair of files that cannot be copied inside the kernel.
        bool inKernel = true;
        qint64 outputOffset = video->ftyp.size() + moov.size();
        quint32 sequenceNumber = 0;
        const qint64 total = video->fragmentBytes + audio->fragmentBytes;
        qint64 done = 0;
        qint64 sinceYield = 0;
        int fragmentsSinceYield = 0;
        qsizetype vi = 0, ai = 0;
        auto timeOf = [](const _Frag &f, quint32 timescale) {
            return timescale > 0 ? double(f.decodeTime) / double(timescale) : 0.0;
        };
        while (vi < video->fragments.size() || ai < audio->fragments.size()) {
            if (isCancelled && isCancelled()) throw Mp4MuxException(QStringLiteral("cancelled"));
            const bool takeVideo =
                ai >= audio->fragments.size() ||
                (vi < video->fragments.size() &&
                 timeOf(video->fragments[vi], video->mediaTimescale) <= timeOf(audio->fragments[ai], audio->mediaTimescale));
            _Track &track = takeVideo ? *video : *audio;
            const _Frag &frag = takeVideo ? video->fragments[vi++] : audio->fragments[ai++];
            ++sequenceNumber;

            // The moof: read whole, patched, written.
            QByteArray moof = readBytes(*track.file, frag.moofOffset, frag.moofSize);
            if (moof.size() != frag.moofSize) broken("moof", track.name);
            if (track.toEnd && track.toEnd->first == frag.moofOffset) mp4::writeU32(moof, 0, quint32(frag.moofSize));
            _patchMoof(moof, frag.moofHeaderSize, takeVideo ? 1 : 2, sequenceNumber, frag.moofOffset, outputOffset, track.name);
            writeAll(output, moof.constData(), moof.size());
            qint64 written = moof.size();

            // The media bytes behind it: moved inside the kernel where the files allow it, else
            // through the one buffer. A box whose size field has to be rewritten goes through the
            // buffer, which patches it on the way.
            qint64 at = frag.moofOffset + frag.moofSize;
            const bool patched = track.toEnd && track.toEnd->first + 4 > at && track.toEnd->first < frag.end;
            bool movedInKernel = false;
            while (inKernel && !patched && at < frag.end) {
                const qint64 moved = copyInKernel(*track.file, at, output, outputOffset + written,
                                                  std::min<qint64>(kYieldBytes, frag.end - at));
                if (moved <= 0) {
                    // Not this way, or the input seems to end early: the buffer takes over and says
                    // where the input really ends.
                    inKernel = false;
                    break;
                }
                movedInKernel = true;
                written += moved;
                at += moved;
                sinceYield += moved;
                if (sinceYield >= kYieldBytes) {
                    sinceYield = 0;
                    co_await delay(std::chrono::milliseconds(0));
                }
            }
            // The kernel wrote at explicit offsets: the output's position follows, for the writes
            // that come next.
            if (movedInKernel && !output.seek(outputOffset + written))
                throw FilesystemError(QStringLiteral("Cannot write %1: %2").arg(file_io::nameOf(output), output.errorString()));
            if ((!inKernel || patched) && at < frag.end && buffer.isEmpty()) buffer = QByteArray(kBufferSize, Qt::Uninitialized);
            while ((!inKernel || patched) && at < frag.end) {
                const qint64 want = std::min<qint64>(kBufferSize, frag.end - at);
                const qint64 got = readAt(*track.file, at, buffer.data(), want);
                if (got == 0) break;
                if (track.toEnd) {
                    // The size field of a to-the-end box; its 4 bytes may straddle two pieces.
                    const QByteArray size = mp4::u32Bytes(quint32(track.toEnd->second));
                    for (int i = 0; i < 4; ++i) {
                        const qint64 pos = track.toEnd->first + i;
                        if (pos >= at && pos < at + got) buffer[pos - at] = size[i];
                    }
                }
                writeAll(output, buffer.constData(), got);
                written += got;
                at += got;
                sinceYield += got;
                if (sinceYield >= kYieldBytes) {
                    sinceYield = 0;
                    co_await delay(std::chrono::milliseconds(0));
                }
            }
            outputOffset += written;
            done += written;
            if (onProgress) onProgress(done, total);
            if (++fragmentsSinceYield >= kYieldFragments) {
                fragmentsSinceYield = 0;
                co_await delay(std::chrono::milliseconds(0));
            }
        }
        flush(output);
    } catch (...) {
        failure = std::current_exception();
    }
    output.close();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> Mp4Muxer::mux(QString videoPath, QString audioPath, QString outputPath,
                                std::optional<std::chrono::microseconds> duration, IsCancelled isCancelled,
                                OnProgress onProgress) {
    std::shared_ptr<_Track> video;
    std::shared_ptr<_Track> audio;
    try {
        video = _Track::open(videoPath);
        audio = _Track::open(audioPath);
    } catch (const std::out_of_range &) {
        if (video) video->file->close();
        throw Mp4MuxException(QStringLiteral("broken box in ") + _Track::_name(video ? audioPath : videoPath));
    } catch (...) {
        if (video) video->file->close();
        throw;
    }
    std::exception_ptr failure;
    try {
        co_await _write(video, audio, duration, std::move(isCancelled), std::move(onProgress), std::move(outputPath));
    } catch (const std::out_of_range &) {
        failure = std::make_exception_ptr(Mp4MuxException(QStringLiteral("broken box in ") + video->name));
    } catch (...) {
        failure = std::current_exception();
    }
    video->file->close();
    audio->file->close();
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------------------
// The join while the renditions stream in

namespace {

// A moof is read whole to be patched; one larger than this is no fragment we join.
constexpr qint64 kMoofCap = 64 * 1048576;

void writeAt(QFile &file, qint64 offset, const char *data, qint64 length) {
    while (length > 0) {
        const ssize_t n = ::pwrite(file.handle(), data, size_t(length), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw FilesystemError(QStringLiteral("Cannot write %1: %2").arg(file_io::nameOf(file), QString::fromLocal8Bit(std::strerror(errno))));
        data += n;
        offset += n;
        length -= n;
    }
}

} // namespace

QByteArray Mp4Muxer::joinedHead(const QString &videoInitPath, const QString &audioInitPath) {
    std::shared_ptr<_Track> video;
    std::shared_ptr<_Track> audio;
    QByteArray head;
    std::exception_ptr failure;
    try {
        video = _Track::open(videoInitPath, true);
        audio = _Track::open(audioInitPath, true);
        head = video->ftyp + _buildMoov(*video, *audio, std::nullopt);
    } catch (const std::out_of_range &) {
        failure = std::make_exception_ptr(Mp4MuxException(QStringLiteral("broken box in ") +
                                                          _Track::_name(video && !audio ? audioInitPath : videoInitPath)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (video) video->file->close();
    if (audio) audio->file->close();
    if (failure) std::rethrow_exception(failure);
    return head;
}

void Mp4Muxer::patchEntry(QFile &file, qint64 from, qint64 to, quint32 trackId, qint64 inputOffset,
                          quint32 &sequence, const QString &name) {
    try {
        for (qint64 p = from; p < to;) {
            const auto header = mp4::readBoxHeader(file, p, to);
            if (!header) throw Mp4MuxException(QStringLiteral("broken box in ") + name);
            const auto &[type, size, headerSize, runsToEnd] = *header;
            if (size > to - p) broken(type, name);
            if (runsToEnd) {
                // Last in its segment, no longer last in the joined file: its real size.
                if (size > qint64(std::numeric_limits<quint32>::max())) broken(type, name);
                writeAt(file, p, mp4::u32Bytes(quint32(size)).constData(), 4);
            }
            if (type == "moof") {
                if (size > kMoofCap) broken(type, name);
                QByteArray moof = readBytes(file, p, size);
                if (moof.size() != size) broken(type, name);
                if (sequence == std::numeric_limits<quint32>::max()) broken(type, name);
                _patchMoof(moof, headerSize, trackId, ++sequence, inputOffset + (p - from), p, name);
                writeAt(file, p, moof.constData(), moof.size());
            } else if (type == "sidx" || type == "mfra" || type == "ftyp" || type == "moov") {
                writeAt(file, p + 4, "free", 4);
            }
            p += size;
        }
    } catch (const std::out_of_range &) {
        throw Mp4MuxException(QStringLiteral("broken box in ") + name);
    }
}

} // namespace zorbel
