#pragma once

// Writes an M4A file holding only the audio track of a non-fragmented MP4 file (ISO/IEC 14496-12):
// a fixed ftyp, a moov with the input's mvhd and the audio trak rewritten so that all its samples
// form one chunk, and one mdat with the samples back to back in sample order. Nothing is decoded.

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "models/app_error.h"
#include "services/mp4_muxer.h"

namespace zorbel {

// An extraction failure. message() is the message alone; the text form is
// "M4aExtractException: " + message.
class M4aExtractException : public ZorbelError {
public:
    explicit M4aExtractException(QString message);
    QString toString() const { return _text; }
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

    using _Ref = Mp4Muxer::_BoxRef;

    // What the extractor takes from the input.
    struct _Layout {
        QByteArray mvhd;
        QByteArray trak; // already holding the one-chunk sample table, chunk offset 0
        QList<quint64> offsets;
        QList<quint32> sizes;
    };

    // The fixed 32-byte ftyp of the output.
    static QByteArray _ftyp();
    // The moov of the output with the given chunk offset written into the audio trak's stco.
    static QByteArray _buildMoov(const _Layout &layout, quint32 chunkOffset);
    // Walks `path` from the box that `bytes` holds, taking the first child of each type.
    static std::optional<_Ref> _find(const QByteArray &bytes, const QList<QByteArray> &path);
    // The stsc walk: one input offset per sample, in sample order.
    static QList<quint64> _sampleOffsets(const QByteArray &moov, const _Ref &stbl, const QList<quint32> &sizes);
    static QList<quint32> _sampleSizes(const QByteArray &moov, const _Ref &stbl, qint64 fileLength);
    static QByteArray _withOneChunk(const QByteArray &trak, quint32 sampleCount);
};

} // namespace zorbel
