#include "media/m4a_extractor.h"

#include "core/clock.h"
#include "core/file_io.h"

#include <QFile>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace zorbel {

using namespace file_io;

namespace {

constexpr qint64 kBufferSize = 1048576;
// The copy hands the event loop a turn after this many bytes or samples.
constexpr qint64 kYieldBytes = 4 * 1048576;
constexpr int kYieldSamples = 16384;
// Table entries looked at between two turns of the event loop while the tables are checked.
constexpr qint64 kYieldEntries = 1 << 20;
// The moov is held whole: one beyond this is no file of ours to take apart.
constexpr qint64 kMoovCap = 64 * 1048576;
// Above this the mdat needs the 64-bit size form: total + 8 must stay within 2^32 - 16.
constexpr quint64 kLargestSmallMdat = 4294967280ULL;

using Ref = mp4::BoxRef;

[[noreturn]] void fail(const QString &message) { throw M4aExtractException(message); }
[[noreturn]] void broken(const char *type) { fail(QStringLiteral("broken %1 box").arg(QLatin1String(type))); }

quint32 u32(const QByteArray &bytes, qint64 offset) { return mp4::readU32(bytes, offset); }

quint64 u64(const QByteArray &bytes, qint64 offset) { return mp4::readU64(bytes, offset); }

QByteArray u32Bytes(quint32 value) { return mp4::u32Bytes(value); }

QByteArray box(const char *type, const QList<QByteArray> &children) {
    try {
        return mp4::box(type, children);
    } catch (const std::length_error &) {
        fail(QStringLiteral("the %1 box is too large").arg(QLatin1String(type)));
    }
}

QByteArray slice(const QByteArray &bytes, const Ref &ref) { return bytes.mid(ref.start, ref.size()); }

// First child of `type`, scanning from 8 bytes into the referenced box.
std::optional<Ref> childOf(const QByteArray &bytes, const Ref &ref, const char *type) {
    for (const auto &c : mp4::children(bytes, ref.start + 8, ref.end))
        if (c.type == type) return c;
    return std::nullopt;
}

std::optional<Ref> findIn(const QByteArray &bytes, Ref from, const QList<QByteArray> &path) {
    for (const auto &type : path) {
        auto next = childOf(bytes, from, type.constData());
        if (!next) return std::nullopt;
        from = *next;
    }
    return from;
}

Ref whole(const QByteArray &bytes) { return Ref{bytes.mid(4, 4), 0, bytes.size()}; }

// Rebuilds `bytes` (one box) with the first box along `path` replaced by `newBox`.
QByteArray replace(const QByteArray &bytes, const QList<QByteArray> &path, const QByteArray &newBox) {
    const Ref self = whole(bytes);
    const auto first = childOf(bytes, self, path.first().constData());
    if (!first) fail(QStringLiteral("lost the box path"));
    const QByteArray rebuilt = path.size() > 1 ? replace(slice(bytes, *first), path.mid(1), newBox) : newBox;
    QList<QByteArray> children;
    for (const auto &c : mp4::children(bytes, 8, bytes.size()))
        children << (c.type == path.first() ? rebuilt : slice(bytes, c));
    return box(bytes.mid(4, 4).constData(), children);
}

const QList<QByteArray> kStblPath{"mdia", "minf", "stbl"};

QCoro::Task<void> turn() { co_await delay(std::chrono::milliseconds(0)); }

} // namespace

QCoro::Task<M4aExtractor::_Layout> M4aExtractor::_readLayout(QFile *file) {
    const qint64 length = file->size();
    std::optional<QByteArray> moov;
    qint64 p = 0;
    while (p + 8 <= length) {
        const auto header = mp4::readBoxHeader(*file, p, length);
        if (!header) break;
        const auto &[type, size, headerSize, runsToEnd] = *header;
        if (type == "moov") {
            if (size > length - p) broken("moov");
            if (size - headerSize > kMoovCap) fail(QStringLiteral("the moov box is too large"));
            moov = box("moov", {readBytes(*file, p + headerSize, size - headerSize)});
            break;
        }
        if (size > length - p) break;
        p += size;
    }
    if (!moov) fail(QStringLiteral("no moov box"));
    const Ref moovRef = whole(*moov);

    _Layout layout;
    const auto mvhd = childOf(*moov, moovRef, "mvhd");
    if (!mvhd) fail(QStringLiteral("no mvhd"));
    layout.mvhd = slice(*moov, *mvhd);

    std::optional<Ref> audio;
    for (const auto &c : mp4::children(*moov, 8, moov->size())) {
        if (c.type != "trak") continue;
        const auto hdlr = findIn(*moov, c, {"mdia", "hdlr"});
        if (!hdlr) continue;
        if (hdlr->size() < 20) broken("hdlr");
        if (moov->mid(hdlr->start + 16, 4) == "soun") {
            audio = c;
            break;
        }
    }
    if (!audio) fail(QStringLiteral("this file has no audio track"));
    const auto stbl = findIn(*moov, *audio, kStblPath);
    if (!stbl) fail(QStringLiteral("no stbl"));

    layout.tables = co_await _sampleTables(*moov, *stbl, length);
    // An empty sample table (the moov of a fragmented file) has no audio to give: an empty M4A would
    // be a failure reported as success.
    if (layout.tables.sampleCount == 0) fail(QStringLiteral("the audio track has no samples"));
    layout.trak = _withOneChunk(slice(*moov, *audio), quint32(layout.tables.sampleCount));
    co_return layout;
}

M4aExtractException::M4aExtractException(QString message)
    : ZorbelError(message), _text(QStringLiteral("M4aExtractException: ") + message), _utf8(_text.toStdString()) {}

std::optional<M4aExtractor::_Ref> M4aExtractor::_find(const QByteArray &bytes, const QList<QByteArray> &path) {
    return findIn(bytes, whole(bytes), path);
}

quint32 M4aExtractor::_Tables::size(qint64 sample) const {
    return constantSize != 0 ? constantSize : u32(moov, sizesAt + 4 * sample);
}

quint64 M4aExtractor::_Tables::chunkOffset(qint64 chunk) const {
    return chunkWidth == 8 ? u64(moov, chunksAt + 8 * chunk) : u32(moov, chunksAt + 4 * chunk);
}

qint64 M4aExtractor::_Tables::firstChunk(qint64 entry) const { return u32(moov, stscAt + 12 * entry); }

qint64 M4aExtractor::_Tables::samplesPerChunk(qint64 entry) const { return u32(moov, stscAt + 12 * entry + 4); }

QCoro::Task<M4aExtractor::_Tables> M4aExtractor::_sampleTables(QByteArray moov, _Ref stbl, qint64 fileLength) {
    _Tables t;
    t.moov = moov;

    // Sizes. Every sample lies in the file, and no two share bytes: sizes that add up to more than
    // the file holds are a lie, whatever the count says.
    const auto stsz = childOf(moov, stbl, "stsz");
    if (!stsz) fail(QStringLiteral("no stsz"));
    if (stsz->size() < 20) broken("stsz");
    t.constantSize = u32(moov, stsz->start + 12);
    t.sampleCount = u32(moov, stsz->start + 16);
    if (t.constantSize != 0) {
        t.total = quint64(t.sampleCount) * t.constantSize; // below 2^64: both factors are 32-bit
        if (t.total > quint64(fileLength)) broken("stsz");
    } else {
        if (20 + 4 * t.sampleCount > stsz->size()) broken("stsz");
        t.sizesAt = stsz->start + 20;
        for (qint64 i = 0; i < t.sampleCount; ++i) {
            t.total += u32(moov, t.sizesAt + 4 * i); // at most 2^32 sizes below 2^32 each
            if (t.total > quint64(fileLength)) broken("stsz");
            if ((i + 1) % kYieldEntries == 0) co_await turn();
        }
    }

    // Chunk offsets.
    if (const auto co64 = childOf(moov, stbl, "co64")) {
        t.chunkTable = "co64";
        t.chunkWidth = 8;
        if (co64->size() < 16) broken("co64");
        t.chunkCount = u32(moov, co64->start + 12);
        if (16 + 8 * t.chunkCount > co64->size()) broken("co64");
        t.chunksAt = co64->start + 16;
    } else if (const auto stco = childOf(moov, stbl, "stco")) {
        if (stco->size() < 16) broken("stco");
        t.chunkCount = u32(moov, stco->start + 12);
        if (16 + 4 * t.chunkCount > stco->size()) broken("stco");
        t.chunksAt = stco->start + 16;
    } else {
        fail(QStringLiteral("no chunk offset table"));
    }

    // The sample-to-chunk entries. Counting the places they give needs no walk over the chunks: each
    // entry covers a range of chunks with the same number of samples each.
    const auto stsc = childOf(moov, stbl, "stsc");
    if (!stsc) fail(QStringLiteral("no stsc"));
    if (stsc->size() < 16) broken("stsc");
    t.stscEntries = u32(moov, stsc->start + 12);
    if (16 + 12 * t.stscEntries > stsc->size()) broken("stsc");
    t.stscAt = stsc->start + 16;
    qint64 placed = 0;
    for (qint64 i = 0; i < t.stscEntries && placed < t.sampleCount; ++i) {
        const qint64 from = t.firstChunk(i);
        if (from < 1) broken("stsc"); // chunks are counted from 1
        qint64 to = t.chunkCount;
        if (i + 1 < t.stscEntries) {
            const qint64 nextFrom = t.firstChunk(i + 1);
            // The entries' chunk ranges follow each other: a first_chunk that does not grow is a
            // broken table (and would make the walk cost entries x chunks).
            if (nextFrom <= from) broken("stsc");
            to = nextFrom - 1;
        }
        to = std::min(to, t.chunkCount);
        if (to >= from) {
            const unsigned __int128 places = (unsigned __int128)(to - from + 1) * quint64(t.samplesPerChunk(i));
            placed += qint64(std::min<unsigned __int128>(places, quint64(t.sampleCount - placed)));
        }
        if ((i + 1) % kYieldEntries == 0) co_await turn();
    }
    if (placed != t.sampleCount)
        fail(QStringLiteral("sample tables disagree: %1 offsets, %2 sizes").arg(placed).arg(t.sampleCount));
    co_return t;
}

bool M4aExtractor::_SampleWalk::next(quint64 &offset, quint32 &size) {
    while (_sample < _t.sampleCount) {
        if (_open && _inChunk < _perChunk) {
            offset = _offset;
            size = _t.size(_sample);
            if (__builtin_add_overflow(_offset, quint64(size), &_offset)) broken(_t.chunkTable);
            ++_inChunk;
            ++_sample;
            return true;
        }
        // The next chunk of the current entry, or the next entry.
        if (_open && _chunk < _last) {
            ++_chunk;
            _inChunk = 0;
            _offset = _t.chunkOffset(_chunk - 1);
            continue;
        }
        if (_entry >= _t.stscEntries) return false;
        const qint64 from = _t.firstChunk(_entry);
        _last = std::min(_entry + 1 < _t.stscEntries ? _t.firstChunk(_entry + 1) - 1 : _t.chunkCount, _t.chunkCount);
        _perChunk = _t.samplesPerChunk(_entry);
        ++_entry;
        _open = from >= 1 && from <= _last;
        if (_open) {
            _chunk = from;
            _inChunk = 0;
            _offset = _t.chunkOffset(_chunk - 1);
        }
    }
    return false;
}

QByteArray M4aExtractor::_withOneChunk(const QByteArray &trak, quint32 sampleCount) {
    const auto stbl = _find(trak, kStblPath);
    if (!stbl) fail(QStringLiteral("no stbl to rewrite"));
    QList<QByteArray> children;
    for (const auto &c : mp4::children(trak, stbl->start + 8, stbl->end)) {
        if (c.type == "stsc" || c.type == "stco" || c.type == "co64" || c.type == "sgpd" || c.type == "sbgp") continue;
        children << slice(trak, c);
    }
    QByteArray stscBody(4, '\0');
    stscBody += u32Bytes(1) + u32Bytes(1) + u32Bytes(sampleCount) + u32Bytes(1);
    QByteArray stcoBody(4, '\0');
    stcoBody += u32Bytes(1) + u32Bytes(0);
    children << box("stsc", {stscBody}) << box("stco", {stcoBody});
    return replace(trak, kStblPath, box("stbl", children));
}

QByteArray M4aExtractor::_ftyp() {
    QByteArray body("M4A ", 4);
    body += u32Bytes(512);
    body += QByteArray("M4A mp42isommp41", 16);
    return box("ftyp", {body});
}

QByteArray M4aExtractor::_buildMoov(const _Layout &layout, quint32 chunkOffset) {
    QByteArray trak = layout.trak;
    const auto stbl = _find(trak, kStblPath);
    if (!stbl) fail(QStringLiteral("no stbl in the audio trak"));
    const auto stco = childOf(trak, *stbl, "stco");
    if (!stco) fail(QStringLiteral("the audio trak has no chunk table"));
    if (stco->size() < 20) broken("stco");
    trak.replace(stco->start + 16, 4, u32Bytes(chunkOffset));
    return box("moov", {layout.mvhd, trak});
}

QCoro::Task<void> M4aExtractor::_write(QFile *input, std::shared_ptr<_Layout> layout, QString outputPath,
                                       IsCancelled isCancelled, OnProgress onProgress) {
    const quint64 total = layout->tables.total;
    const int mdatHeader = total + 8 > kLargestSmallMdat ? 16 : 8;
    const qint64 m = _buildMoov(*layout, 0).size();
    const qint64 firstSample = 32 + m + mdatHeader;
    if (firstSample > qint64(std::numeric_limits<quint32>::max())) fail(QStringLiteral("the moov box is too large"));
    const QByteArray moov = _buildMoov(*layout, quint32(firstSample));
    if (moov.size() != m) fail(QStringLiteral("moov size moved between passes"));

    QFile output(outputPath);
    openWrite(output);
    std::exception_ptr failure;
    // The write stream: one buffer, written out when full and at the end. The samples are read
    // straight into it, a run at a time: samples that lie back to back in the input (those of one
    // chunk, and chunks that follow each other) cost one read, and nothing between them is read.
    // In an interleaved file the audio chunks lie far apart, so reading ahead would mostly read video.
    QByteArray buffer(kBufferSize, Qt::Uninitialized);
    qint64 used = 0;
    // The run not read yet: its bytes at runAt in the input go to the end of the buffer's used part.
    qint64 runAt = 0;
    qint64 runLength = 0;
    try {
        auto readRun = [&] {
            if (runLength == 0) return;
            const qint64 got = readAt(*input, runAt, buffer.data() + used - runLength, runLength);
            if (got < runLength) fail(QStringLiteral("the file ends inside a sample"));
            runLength = 0;
        };
        auto writeBuffer = [&] {
            readRun();
            writeAll(output, buffer.constData(), used);
            used = 0;
        };
        const QByteArray ftyp = _ftyp();
        writeAll(output, ftyp.constData(), ftyp.size());
        writeAll(output, moov.constData(), moov.size());
        const QByteArray head = mdatHeader == 8
                                    ? u32Bytes(quint32(total + 8)) + QByteArray("mdat", 4)
                                    : u32Bytes(1) + QByteArray("mdat", 4) + u32Bytes(quint32((total + 16) >> 32)) +
                                          u32Bytes(quint32(total + 16));
        std::memcpy(buffer.data(), head.constData(), head.size());
        used = head.size();

        const qint64 inputLength = input->size();
        qint64 done = 0;
        qint64 sinceYieldBytes = 0;
        int sinceYieldSamples = 0;
        _SampleWalk walk(layout->tables);
        quint64 offset = 0;
        quint32 sampleSize = 0;
        while (walk.next(offset, sampleSize)) {
            if (isCancelled && isCancelled()) fail(QStringLiteral("cancelled"));
            const qint64 size = sampleSize;
            if (offset > quint64(inputLength) || qint64(offset) > inputLength - size)
                fail(QStringLiteral("the file ends inside a sample"));
            const qint64 at = qint64(offset);
            if (size > kBufferSize) {
                // A sample larger than the buffer: through it in pieces.
                writeBuffer();
                for (qint64 read = 0; read < size;) {
                    const qint64 want = std::min(size - read, kBufferSize);
                    const qint64 got = readAt(*input, at + read, buffer.data(), want);
                    if (got < want) fail(QStringLiteral("the file ends inside a sample"));
                    writeAll(output, buffer.constData(), got);
                    read += got;
                }
            } else {
                const bool continuesRun = runLength > 0 && at == runAt + runLength;
                if (used + size > kBufferSize) writeBuffer();
                else if (!continuesRun) readRun();
                if (runLength == 0) runAt = at;
                runLength += size;
                used += size;
            }
            done += size;
            if (onProgress) onProgress(done, qint64(total));
            sinceYieldBytes += size;
            if (sinceYieldBytes >= kYieldBytes || ++sinceYieldSamples >= kYieldSamples) {
                sinceYieldBytes = 0;
                sinceYieldSamples = 0;
                co_await turn();
            }
        }
        writeBuffer();
        flush(output);
    } catch (...) {
        failure = std::current_exception();
    }
    // Closing a write stream writes out what it holds, also on failure: the bytes read so far.
    if (failure && used - runLength > 0) output.write(buffer.constData(), used - runLength);
    output.close();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> M4aExtractor::extract(QString inputPath, QString outputPath, IsCancelled isCancelled,
                                        OnProgress onProgress) {
    std::unique_ptr<QFile> input = openRead(inputPath);
    std::exception_ptr failure;
    try {
        auto layout = std::make_shared<_Layout>(co_await _readLayout(input.get()));
        co_await _write(input.get(), layout, std::move(outputPath), std::move(isCancelled), std::move(onProgress));
    } catch (const std::out_of_range &) {
        // Every read is checked where it is made; this is the last line of defence.
        failure = std::make_exception_ptr(M4aExtractException(QStringLiteral("broken box")));
    } catch (...) {
        failure = std::current_exception();
    }
    input->close();
    if (failure) std::rethrow_exception(failure);
}

} // namespace zorbel
