#pragma once

// Writes an M4A file holding only the audio track of a non-fragmented MP4 file (ISO/IEC 14496-12):
// a fixed ftyp, a moov with the input's mvhd and the audio trak rewritten so that all its samples
// form one chunk, and one mdat with the samples back to back in sample order. Nothing is decoded.

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/app_error.h"
#include "media/mp4_boxes.h"

class QFile;

namespace zorbel {

// An extraction failure. message() is the message alone; the text form is
// "M4aExtractException: " + message.
class M4aExtractException : public ZorbelError {
public:
    explicit M4aExtractException(QString message);
    QString toString() const override { return _text; }
    const char *what() const noexcept override { return _utf8.c_str(); }

private:
    QString _text;
    std::string _utf8;
};

class M4aExtractor {
public:
    using IsCancelled = std::function<bool()>;
    using OnProgress = std::function<void(qint64 done, qint64 total)>;

    // Writes outputPath (created or truncated) with the first sound track of inputPath. isCancelled
    // is polled before each sample; onProgress gets (sample bytes written, all sample bytes) after
    // each sample. Fails with M4aExtractException, or FilesystemError when a file cannot be opened,
    // read or written; a half-written output is left for the caller to delete.
    static QCoro::Task<void> extract(QString inputPath, QString outputPath, IsCancelled isCancelled = {},
                                     OnProgress onProgress = {});

private:
    // Tests reach the fixed ftyp through one friend, M4aExtractorTestAccess
    // (tests/media/m4a_extractor_test_access.h).
    friend class M4aExtractorTestAccess;

    // Boxes are read and built with the box unit (media/mp4_boxes.h).
    using _Ref = mp4::BoxRef;

    // The sample tables of the audio track, read in place in the input's moov: nothing is copied
    // out per sample, so memory stays flat whatever the counts say.
    struct _Tables {
        QByteArray moov;          // the input's moov, 8-byte header (holds the tables)
        qint64 sampleCount = 0;
        quint32 constantSize = 0; // non-zero: every sample has this size
        qint64 sizesAt = 0;       // otherwise: offset in moov of the first 32-bit size
        qint64 chunksAt = 0;      // offset in moov of the first chunk offset
        int chunkWidth = 4;       // 4 (stco) or 8 (co64)
        qint64 chunkCount = 0;
        qint64 stscAt = 0;        // offset in moov of the first stsc entry
        qint64 stscEntries = 0;
        quint64 total = 0;        // sum of the sample sizes
        const char *chunkTable = "stco";

        quint32 size(qint64 sample) const;
        quint64 chunkOffset(qint64 chunk) const; // chunk counted from 0
        qint64 firstChunk(qint64 entry) const;
        qint64 samplesPerChunk(qint64 entry) const;
    };

    // What the extractor takes from the input.
    struct _Layout {
        QByteArray mvhd;
        QByteArray trak; // already holding the one-chunk sample table, chunk offset 0
        _Tables tables;
    };

    // The stsc walk, one sample at a time in sample order: each chunk's samples lie back to back
    // from the chunk's offset. Linear in the tables: the chunk ranges of the entries do not overlap
    // (a first_chunk that does not grow is refused before the walk).
    class _SampleWalk {
    public:
        explicit _SampleWalk(const _Tables &tables) : _t(tables) {}
        // The next sample's input offset and size; false at the end. Throws M4aExtractException
        // when an offset passes 2^64.
        bool next(quint64 &offset, quint32 &size);

    private:
        const _Tables &_t;
        qint64 _entry = 0;     // next stsc entry
        qint64 _chunk = 0;     // current chunk number (from 1)
        qint64 _last = 0;      // last chunk number of the current entry
        qint64 _perChunk = 0;
        qint64 _inChunk = 0;   // samples given from the current chunk
        bool _open = false;    // a chunk is being filled
        qint64 _sample = 0;
        quint64 _offset = 0;
    };

    // The fixed 32-byte ftyp of the output.
    static QByteArray _ftyp();
    // The moov of the output with the given chunk offset written into the audio trak's stco.
    static QByteArray _buildMoov(const _Layout &layout, quint32 chunkOffset);
    // Walks `path` from the box that `bytes` holds, taking the first child of each type.
    static std::optional<_Ref> _find(const QByteArray &bytes, const QList<QByteArray> &path);
    // The audio track's tables (steps 3 and 4): sizes, chunk offsets and the stsc entries, checked
    // against what the file can hold; fails with "sample tables disagree: ..." when the chunks give
    // fewer places than there are samples. Hands the event loop a turn during long tables.
    static QCoro::Task<_Tables> _sampleTables(QByteArray moov, _Ref stbl, qint64 fileLength);
    static QByteArray _withOneChunk(const QByteArray &trak, quint32 sampleCount);
    // Steps 1 to 5: the input's moov, its audio track and its sample tables.
    static QCoro::Task<_Layout> _readLayout(QFile *file);
    // Step 6: the output, from the layout and the input's samples.
    static QCoro::Task<void> _write(QFile *input, std::shared_ptr<_Layout> layout, QString outputPath,
                                    IsCancelled isCancelled, OnProgress onProgress);
};

} // namespace zorbel
