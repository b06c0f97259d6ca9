#pragma once

// The one way tests and the fuzz targets reach inside ChunkedDownloadEngine. Everything else a test
// does goes through the engine's public operations and a server on 127.0.0.1.
//
// It holds the steps a test checks on its own because no download shows them alone: the chunk
// plan, the resume file and the part file, the choice of the final name, the check of the finished
// file; the limits a test sizes its files by; and the probe told each step of placing a finished
// file. A step a download reaches just as well does not belong here.
//
//     ChunkedDownloadEngineTestAccess::buildChunks(total, connections, std::nullopt);
//     ChunkedDownloadEngineTestAccess::setFinishProbe([](const char *step, const QString &path) {...});

#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

#include "services/http/chunked_download_engine.h"

namespace zorbel {

class ChunkedDownloadEngineTestAccess {
public:
    using ChunkRange = ChunkedDownloadEngine::ChunkRange;

    // ---- limits -----------------------------------------------------------------------------------
    static constexpr qint64 kSegmentedMinimum = ChunkedDownloadEngine::kSegmentedMinimum;
    static constexpr qint64 kMaxChunks = ChunkedDownloadEngine::kMaxChunks;
    static constexpr qint64 kMinSpanBytes = ChunkedDownloadEngine::kMinSpanBytes;

    // ---- the chunk plan ---------------------------------------------------------------------------
    static QList<ChunkRange> buildChunks(qint64 total, int connections, std::optional<qint64> cap) {
        return ChunkedDownloadEngine::_buildChunks(total, connections, cap);
    }

    // ---- part files and resume file ---------------------------------------------------------------
    static void saveMeta(const QString &metaPath, const QString &url, qint64 total, const QList<ChunkRange> &chunks,
                         const QString &validator = QString()) {
        ChunkedDownloadEngine::_saveMeta(metaPath, url, total, chunks, validator);
    }
    static void preallocate(const QString &partPath, qint64 total) { ChunkedDownloadEngine::_preallocate(partPath, total); }
    static QList<ChunkRange> loadOrBuildMeta(const QString &metaPath, const QString &partPath, qint64 total,
                                             int connections, std::optional<qint64> cap,
                                             const QString &current = QString(), QString *storedValidator = nullptr) {
        return ChunkedDownloadEngine::_loadOrBuildMeta(metaPath, partPath, total, connections, cap, current,
                                                       storedValidator);
    }

    // ---- the final name and the finished file -----------------------------------------------------
    static QString bestOutputPath(const QString &outputPath, const QMap<QString, QString> &headers, bool preserveName) {
        return ChunkedDownloadEngine::_bestOutputPath(outputPath, headers, preserveName);
    }
    static std::optional<QString> cdFilename(const QMap<QString, QString> &headers) {
        return ChunkedDownloadEngine::_cdFilename(headers);
    }
    static std::optional<QString> mimeExt(const std::optional<QString> &contentType) {
        return ChunkedDownloadEngine::_mimeExt(contentType);
    }
    static void verifyFile(const QString &path, qint64 expectedSize) { ChunkedDownloadEngine::_verifyFile(path, expectedSize); }
    // Told "claimed" with the path just before a finished file is moved there, and "placed" just
    // after; empty: nothing is told.
    static void setFinishProbe(std::function<void(const char *step, const QString &path)> probe) {
        ChunkedDownloadEngine::_finishProbe = std::move(probe);
    }
};

} // namespace zorbel
