/*
 * Lifts the first audio track out of an MP4-family file into an M4A file by copying the encoded
 * samples as they are, with no decoding. The extraction first reads the input's moov box into
 * memory and turns its sample tables into one size and one file offset per sample. The track's
 * boxes are then rewritten to describe a single chunk. Last come ftyp, the new moov and one mdat
 * holding the samples back to back. The chunk offset in moov depends on moov's own size, so moov
 * is built twice before the output is opened.
 */
#include "services/m4a_extractor.h"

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
// Above this the mdat needs the 64-bit size form: total + 8 must stay within 2^32 - 16.
constexpr quint64 kLargestSmallMdat = 4294967280ULL;

using Ref = M4aExtractor::_Ref;

// Being noreturn, this lets callers use an optional straight after their check, and lets box() end
// in a catch without a return value.
[[noreturn]] void fail(const QString &message) { throw M4aExtractException(message); }
[[noreturn]] void broken(const char *type) { fail(QStringLiteral("broken %1 box").arg(QLatin1String(type))); }

quint32 u32(const QByteArray &bytes, qint64 offset) { return Mp4Muxer::_readU32(bytes, offset); }

quint64 u64(const QByteArray &bytes, qint64 offset) { return Mp4Muxer::_readU64(bytes, offset); }

QByteArray u32Bytes(quint32 value) { return Mp4Muxer::_u32Bytes(value); }

// Turns the muxer's std::length_error into the extractor's own exception, so an oversized box is
// reported by its type.
QByteArray box(const char *type, const QList<QByteArray> &children) {
    try {
        return Mp4Muxer::_box(type, children);
    } catch (const std::length_error &) {
        fail(QStringLiteral("the %1 box is too large").arg(QLatin1String(type)));
    }
}

// A Ref starts at the box header, so the copy is a complete box with its size and type fields.
QByteArray slice(const QByteArray &bytes, const Ref &ref) { return bytes.mid(ref.start, ref.size()); }

// First child of `type`, scanning from 8 bytes into the referenced box.
std::optional<Ref> childOf(const QByteArray &bytes, const Ref &ref, const char *type) {
    for (const auto &c : Mp4Muxer::_children(bytes, ref.start + 8, ref.end))
        if (c.type == type) return c;
    return std::nullopt;
}

// The path names descendants only, not the box `from` itself. One missing level gives nullopt, and
// an empty path gives `from` back.
std::optional<Ref> findIn(const QByteArray &bytes, Ref from, const QList<QByteArray> &path) {
    for (const auto &type : path) {
        auto next = childOf(bytes, from, type.constData());
        if (!next) return std::nullopt;
        from = *next;
    }
    return from;
}

// Treats the array as exactly one box: the type is read from bytes 4 to 7, and the end is the
// array's length rather than the stored size.
Ref whole(const QByteArray &bytes) { return Ref{bytes.mid(4, 4), 0, bytes.size()}; }

// Rebuilds `bytes` (one box) with the first box along `path` replaced by `newBox`.
QByteArray replace(const QByteArray &bytes, const QList<QByteArray> &path, const QByteArray &newBox) {
    const Ref self = whole(bytes);
    const auto first = childOf(bytes, self, path.first().constData());
    if (!first) fail(QStringLiteral("lost the box path"));
    // Recursion goes one level down per path element. For mdia, minf, stbl the innermost call
    // swaps in the new stbl, then minf, mdia and the outer box are wrapped again on the way back,
    // so each enclosing size field matches its new content.
    const QByteArray rebuilt = path.size() > 1 ? replace(slice(bytes, *first), path.mid(1), newBox) : newBox;
    QList<QByteArray> children;
    for (const auto &c : Mp4Muxer::_children(bytes, 8, bytes.size()))
        children << (c.type == path.first() ? rebuilt : slice(bytes, c));
    return box(bytes.mid(4, 4).constData(), children);
}

const QList<QByteArray> kStblPath{"mdia", "minf", "stbl"};

// Steps 1 to 5: the input's moov, its audio track and the sample places.
M4aExtractor::_Layout readLayout(QFile &file) {
    const qint64 length = file.size();
    std::optional<QByteArray> moov;
    qint64 p = 0;
    while (p + 8 <= length) {
        const auto header = Mp4Muxer::_readBoxHeader(file, p, length);
        if (!header) break;
        const auto &[type, size, headerSize, runsToEnd] = *header;
        if (type == "moov") {
            // A moov that claims to pass the end of the file is an error of its own; another box
            // that does so just ends the search, which then reports "no moov box".
            if (size > length - p) broken("moov");
            // Wrapping the payload in a fresh header lets later code skip a fixed 8 bytes, even if
            // the file used a longer header.
            moov = box("moov", {readBytes(file, p + headerSize, size - headerSize)});
            break;
        }
        if (size > length - p) break;
        p += size;
    }
    if (!moov) fail(QStringLiteral("no moov box"));
    // From here on, box positions count from the start of this in-memory copy, not from the start
    // of the file.
    const Ref moovRef = whole(*moov);

    M4aExtractor::_Layout layout;
    const auto mvhd = childOf(*moov, moovRef, "mvhd");
    if (!mvhd) fail(QStringLiteral("no mvhd"));
    layout.mvhd = slice(*moov, *mvhd);

    std::optional<Ref> audio;
    for (const auto &c : Mp4Muxer::_children(*moov, 8, moov->size())) {
        if (c.type != "trak") continue;
        const auto hdlr = findIn(*moov, c, {"mdia", "hdlr"});
        if (!hdlr) continue;
        // The handler type occupies bytes 16 to 19 of the box, so a shorter hdlr cannot hold it.
        if (hdlr->size() < 20) broken("hdlr");
        if (moov->mid(hdlr->start + 16, 4) == "soun") {
            audio = c;
            break;
        }
    }
    if (!audio) fail(QStringLiteral("this file has no audio track"));
    const auto stbl = findIn(*moov, *audio, kStblPath);
    if (!stbl) fail(QStringLiteral("no stbl"));

    // Sizes come first because the offsets are running sums over them.
    layout.sizes = M4aExtractor::_sampleSizes(*moov, *stbl, length);
    layout.offsets = M4aExtractor::_sampleOffsets(*moov, *stbl, layout.sizes);
    // The offset list comes out short when the chunk tables describe fewer samples than stsz
    // declares. The copy loop indexes both lists together, so they must match.
    if (layout.offsets.size() != layout.sizes.size())
        fail(QStringLiteral("sample tables disagree: %1 offsets, %2 sizes").arg(layout.offsets.size()).arg(layout.sizes.size()));
    // An empty sample table (the moov of a fragmented file) has no audio to give: an empty M4A would
    // be a failure reported as success.
    if (layout.sizes.isEmpty()) fail(QStringLiteral("the audio track has no samples"));
    layout.trak = M4aExtractor::_withOneChunk(slice(*moov, *audio), quint32(layout.sizes.size()));
    return layout;
}

} // namespace

// _utf8 is built from _text, so the class has to declare _text before it: members are initialised
// in declaration order.
M4aExtractException::M4aExtractException(QString message)
    : ZorbelError(message), _text(QStringLiteral("M4aExtractException: ") + message), _utf8(_text.toStdString()) {}

std::optional<M4aExtractor::_Ref> M4aExtractor::_find(const QByteArray &bytes, const QList<QByteArray> &path) {
    return findIn(bytes, whole(bytes), path);
}

QList<quint32> M4aExtractor::_sampleSizes(const QByteArray &moov, const _Ref &stbl, qint64 fileLength) {
    const auto stsz = childOf(moov, stbl, "stsz");
    if (!stsz) fail(QStringLiteral("no stsz"));
    if (stsz->size() < 20) broken("stsz");
    const quint32 sampleSize = u32(moov, stsz->start + 12);
    const quint32 count = u32(moov, stsz->start + 16);
    QList<quint32> sizes;
    // A nonzero common size means there is no per-sample table: the size applies to the whole
    // track.
    if (sampleSize != 0) {
        // Every sample lies in the file: more than it can hold is a lie.
        if (quint64(count) * sampleSize > quint64(fileLength)) broken("stsz");
        sizes.fill(sampleSize, count);
        return sizes;
    }
    // Checked in 64 bits before reserving, so a huge count can neither wrap the sum nor ask for
    // memory beyond what the box really contains.
    if (20 + 4 * qint64(count) > stsz->size()) broken("stsz");
    sizes.reserve(count);
    for (quint32 i = 0; i < count; ++i) {
        const quint32 size = u32(moov, stsz->start + 20 + 4 * qint64(i));
        if (qint64(size) > fileLength) broken("stsz");
        sizes << size;
    }
    return sizes;
}

QList<quint64> M4aExtractor::_sampleOffsets(const QByteArray &moov, const _Ref &stbl, const QList<quint32> &sizes) {
    QList<quint64> chunks;
    const char *chunkTable = "co64";
    // co64 wins if both tables exist. Either way the offsets are held as 64-bit values.
    if (const auto co64 = childOf(moov, stbl, "co64")) {
        if (co64->size() < 16) broken("co64");
        const quint32 n = u32(moov, co64->start + 12);
        if (16 + 8 * qint64(n) > co64->size()) broken("co64");
        chunks.reserve(n);
        for (quint32 i = 0; i < n; ++i) chunks << u64(moov, co64->start + 16 + 8 * qint64(i));
    } else if (const auto stco = childOf(moov, stbl, "stco")) {
        chunkTable = "stco";
        if (stco->size() < 16) broken("stco");
        const quint32 n = u32(moov, stco->start + 12);
        if (16 + 4 * qint64(n) > stco->size()) broken("stco");
        chunks.reserve(n);
        for (quint32 i = 0; i < n; ++i) chunks << u32(moov, stco->start + 16 + 4 * qint64(i));
    } else {
        fail(QStringLiteral("no chunk offset table"));
    }

    const auto stsc = childOf(moov, stbl, "stsc");
    if (!stsc) fail(QStringLiteral("no stsc"));
    if (stsc->size() < 16) broken("stsc");
    const quint32 entries = u32(moov, stsc->start + 12);
    if (16 + 12 * qint64(entries) > stsc->size()) broken("stsc");
    // Each stsc entry is 12 bytes: first chunk, samples per chunk, description index. Entries
    // start 16 bytes into the box.
    auto firstChunk = [&](quint32 i) { return qint64(u32(moov, stsc->start + 16 + 12 * qint64(i))); };

    QList<quint64> offsets;
    offsets.reserve(sizes.size());
    const qint64 chunkCount = chunks.size();
    const qint64 sampleCount = sizes.size();
    qint64 next = 0;
    // An entry applies up to the chunk before the next entry's first chunk, and the last one up to
    // the final chunk. With 4 chunks and entries (1, 3 samples) and (3, 2 samples), chunks 1 and 2
    // hold 3 samples each and chunks 3 and 4 hold 2 each, 10 in all.
    for (quint32 i = 0; i < entries && next < sampleCount; ++i) {
        const qint64 from = firstChunk(i);
        const qint64 perChunk = u32(moov, stsc->start + 16 + 12 * qint64(i) + 4);
        const qint64 to = i + 1 < entries ? firstChunk(i + 1) - 1 : chunkCount;
        if (from < 1) broken("stsc"); // chunks are counted from 1
        // The limit on c keeps the chunk lookup in range, and the limit on `next` does the same
        // for the size lookup, whatever the entries claim.
        for (qint64 c = from; c <= to && c <= chunkCount && next < sampleCount; ++c) {
            quint64 offset = chunks[c - 1];
            // Samples lie back to back in a chunk: one starting at 1000 with sizes 100, 50 and 70
            // gives offsets 1000, 1100 and 1150.
            for (qint64 k = 0; k < perChunk && next < sampleCount; ++k) {
                offsets << offset;
                if (__builtin_add_overflow(offset, quint64(sizes[next]), &offset)) broken(chunkTable);
                ++next;
            }
        }
    }
    return offsets;
}

// Copies the other stbl children unchanged and leaves out the boxes tied to the old chunk layout,
// along with the sample group boxes. Timing and codec description therefore survive as they were.
QByteArray M4aExtractor::_withOneChunk(const QByteArray &trak, quint32 sampleCount) {
    const auto stbl = _find(trak, kStblPath);
    if (!stbl) fail(QStringLiteral("no stbl to rewrite"));
    QList<QByteArray> children;
    for (const auto &c : Mp4Muxer::_children(trak, stbl->start + 8, stbl->end)) {
        if (c.type == "stsc" || c.type == "stco" || c.type == "co64" || c.type == "sgpd" || c.type == "sbgp") continue;
        children << slice(trak, c);
    }
    QByteArray stscBody(4, '\0');
    // One entry: from chunk 1 on, sampleCount samples per chunk, using sample description 1.
    stscBody += u32Bytes(1) + u32Bytes(1) + u32Bytes(sampleCount) + u32Bytes(1);
    QByteArray stcoBody(4, '\0');
    // One chunk whose offset is 0 for now; _buildMoov fills in the real one.
    stcoBody += u32Bytes(1) + u32Bytes(0);
    children << box("stsc", {stscBody}) << box("stco", {stcoBody});
    return replace(trak, kStblPath, box("stbl", children));
}

// The box is 32 bytes long: 8 of header, 4 of brand, 4 of version and 16 of compatible brands.
// writeOutput counts on that 32, so change both together.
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
    // Four bytes replace four, after the header, version and entry count (8 + 4 + 4). The size of
    // moov thus doesn't depend on the offset, which the two passes need.
    trak.replace(stco->start + 16, 4, u32Bytes(chunkOffset));
    return box("moov", {layout.mvhd, trak});
}

namespace {

// `input` is borrowed and must stay open until this task finishes, across its suspensions;
// extract() awaits it before closing the file.
QCoro::Task<void> writeOutput(QFile *input, std::shared_ptr<M4aExtractor::_Layout> layout, QString outputPath,
                              M4aExtractor::IsCancelled isCancelled, M4aExtractor::OnProgress onProgress) {
    quint64 total = 0;
    for (const auto s : layout->sizes) total += s;
    const int mdatHeader = total + 8 > kLargestSmallMdat ? 16 : 8;
    const qint64 m = M4aExtractor::_buildMoov(*layout, 0).size();
    // Example: a moov of 1000 bytes and a short mdat header put the first sample at 32 + 1000 + 8
    // = 1040.
    const qint64 firstSample = 32 + m + mdatHeader;
    // The rewritten track has a 32-bit stco, so the single chunk must start within that range. The
    // audio after it may be longer.
    if (firstSample > qint64(std::numeric_limits<quint32>::max())) fail(QStringLiteral("the moov box is too large"));
    const QByteArray moov = M4aExtractor::_buildMoov(*layout, quint32(firstSample));
    if (moov.size() != m) fail(QStringLiteral("moov size moved between passes"));

    QFile output(outputPath);
    openWrite(output);
    std::exception_ptr failure;
    // The write stream: one buffer, written out when full and at the end.
    QByteArray buffer(kBufferSize, Qt::Uninitialized);
    qint64 used = 0;
    try {
        // Does no space check: it serves only the mdat header, at most 16 bytes, while the buffer
        // is still empty.
        auto put = [&](const QByteArray &bytes) {
            std::memcpy(buffer.data() + used, bytes.constData(), bytes.size());
            used += bytes.size();
        };
        const QByteArray ftyp = M4aExtractor::_ftyp();
        writeAll(output, ftyp.constData(), ftyp.size());
        writeAll(output, moov.constData(), moov.size());
        if (mdatHeader == 8) {
            put(u32Bytes(quint32(total + 8)) + QByteArray("mdat", 4));
        } else {
            // A size field of 1 announces a 64-bit size after the type. For 5000000000 audio bytes
            // the size is 5000000016, written as high word 1 and low word 705032720.
            put(u32Bytes(1) + QByteArray("mdat", 4) + u32Bytes(quint32((total + 16) >> 32)) + u32Bytes(quint32(total + 16)));
        }

        const qint64 inputLength = input->size();
        qint64 done = 0;
        qint64 sinceYieldBytes = 0;
        int sinceYieldSamples = 0;
        for (qsizetype i = 0; i < layout->sizes.size(); ++i) {
            // Cancelling takes the same route as an error, so the caller gets an exception and the
            // output keeps what was written so far.
            if (isCancelled && isCancelled()) fail(QStringLiteral("cancelled"));
            const qint64 size = layout->sizes[i];
            const quint64 offset = layout->offsets[i];
            // The first test makes the cast to signed valid; the subtraction avoids adding size to
            // an offset that could overflow.
            if (offset > quint64(inputLength) || qint64(offset) > inputLength - size)
                fail(QStringLiteral("the file ends inside a sample"));
            // Empties the buffer early so a sample that fits in it is read in one piece: with
            // 1000000 bytes held, a sample of 100000 would pass 1048576.
            if (used > 0 && used + size > kBufferSize) {
                writeAll(output, buffer.constData(), used);
                used = 0;
            }
            qint64 at = qint64(offset);
            qint64 remaining = size;
            // Samples larger than the buffer go through in several rounds; an empty sample skips
            // the loop.
            while (remaining > 0) {
                if (used == kBufferSize) {
                    writeAll(output, buffer.constData(), used);
                    used = 0;
                }
                const qint64 want = std::min(remaining, kBufferSize - used);
                const qint64 got = readAt(*input, at, buffer.data() + used, want);
                if (got < want) fail(QStringLiteral("the file ends inside a sample"));
                used += got;
                at += got;
                remaining -= got;
            }
            done += size;
            if (onProgress) onProgress(done, qint64(total));
            sinceYieldBytes += size;
            // The sample count matters for tiny samples, which would take very long to reach the
            // byte limit. Either limit resets both counters.
            if (sinceYieldBytes >= kYieldBytes || ++sinceYieldSamples >= kYieldSamples) {
                sinceYieldBytes = 0;
                sinceYieldSamples = 0;
                co_await delay(std::chrono::milliseconds(0));
            }
        }
        writeAll(output, buffer.constData(), used);
        // Cleared before flush(), so that if flush() throws, the cleanup below does not write the
        // same bytes again.
        used = 0;
        flush(output);
    } catch (...) {
        // The exception is kept rather than passed on at once, so that the buffer and the file are
        // dealt with first.
        failure = std::current_exception();
    }
    if (failure && used > 0) {
        // Closing a write stream writes out what it holds, also on failure.
        output.write(buffer.constData(), used);
    }
    output.close();
    if (failure) std::rethrow_exception(failure);
}

} // namespace

QCoro::Task<void> M4aExtractor::extract(QString inputPath, QString outputPath, IsCancelled isCancelled,
                                        OnProgress onProgress) {
    // A failure to open the input leaves here directly, before there is anything to clean up.
    std::unique_ptr<QFile> input = openRead(inputPath);
    std::exception_ptr failure;
    try {
        // The whole layout is read and checked before writeOutput opens the output path, so an
        // input with broken tables does not touch an existing file there.
        auto layout = std::make_shared<_Layout>(readLayout(*input));
        co_await writeOutput(input.get(), layout, std::move(outputPath), std::move(isCancelled), std::move(onProgress));
    } catch (const std::out_of_range &) {
        // Every read is checked where it is made; this is the last line of defence.
        failure = std::make_exception_ptr(M4aExtractException(QStringLiteral("broken box")));
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on success and on failure alike, and only once writeOutput has stopped using the
    // file.
    input->close();
    if (failure) std::rethrow_exception(failure);
}

} // namespace zorbel
