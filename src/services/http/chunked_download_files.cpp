// The file side of ChunkedDownloadEngine: the part file, the JSON resume file, the final name and
// the checks of the finished file, and the clean-up of part files.

#include "services/http/chunked_download_engine.h"

#include "core/file_io.h"
#include "core/file_names.h"
#include "core/http_headers.h"
#include "core/percent_decode.h"

#include "l10n/strings.h"
#include "core/app_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorbel {

// ---------------------------------------------------------------------------------------------
// Chunk JSON

Json ChunkedDownloadEngine::ChunkRange::toJson() const {
    Json j = Json::object();
    j["start"] = start;
    j["end"] = end;
    j["written"] = written;
    return j;
}

ChunkedDownloadEngine::ChunkRange ChunkedDownloadEngine::ChunkRange::fromJson(const Json &j) {
    if (!j.is_object()) throw JsonTypeError(QStringLiteral("chunk is not an object"));
    const auto start = json::optInt(j, "start");
    const auto end = json::optInt(j, "end");
    if (!start || !end) throw JsonTypeError(QStringLiteral("chunk needs start and end"));
    ChunkRange c;
    c.start = *start;
    c.end = *end;
    c.written = json::optInt(j, "written").value_or(0);
    return c;
}

// ---------------------------------------------------------------------------------------------
// Resume file and part file

void ChunkedDownloadEngine::_saveMeta(const QString &metaPath, const QString &url, qint64 total, const QList<ChunkRange> &chunks,
                                      const QString &validator) {
    try {
        Json meta = Json::object();
        meta["url"] = url.toStdString();
        meta["totalSize"] = total;
        Json list = Json::array();
        for (const auto &c : chunks) list.push_back(c.toJson());
        meta["chunks"] = std::move(list);
        if (!validator.isEmpty()) meta["validator"] = validator.toStdString();
        // Written whole to a temporary file and renamed over the old one: a crash never leaves half.
        // Not synced to the disk: the part file's bytes are not either, and a resume file that a
        // power cut left behind them only makes the next run fetch again what it lost. (A sync here
        // was most of the time a small file took.)
        // A failed write (a full disk) leaves the old file as it was.
        file_io::replaceFile(metaPath, json::dump(meta), file_io::Durability::Unsynced);
    } catch (...) {
    }
}

void ChunkedDownloadEngine::_preallocate(const QString &partPath, qint64 total) {
    const int fd = file_io::openInFolder(partPath, file_io::Opening::Kept);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || (info.st_size != total && ::ftruncate(fd, off_t(total)) != 0)) {
        const int error = errno;
        ::close(fd);
        throw FilesystemError(QStringLiteral("Cannot size %1: %2").arg(partPath, QString::fromLocal8Bit(std::strerror(error))));
    }
    ::close(fd);
}

QList<ChunkedDownloadEngine::ChunkRange> ChunkedDownloadEngine::_loadOrBuildMeta(const QString &metaPath, const QString &partPath,
                                                                                qint64 total, int connections,
                                                                                std::optional<qint64> cap, const QString &current,
                                                                                QString *storedValidator) {
    const QList<ChunkRange> fresh = _buildChunks(total, connections, cap);
    try {
        QFile file(metaPath);
        if (file.exists() && QFile::exists(partPath) && file.open(QIODevice::ReadOnly)) {
            const Json meta = json::parse(file.readAll());
            if (meta.is_object() && json::optInt(meta, "totalSize") == total) {
                QList<ChunkRange> stored;
                if (const Json *list = json::optArray(meta, "chunks"))
                    for (const auto &entry : *list) stored.append(ChunkRange::fromJson(entry));
                // The stored chunks must cover the file exactly, in order, each within its bounds.
                bool tiles = stored.size() == fresh.size();
                qint64 next = 0;
                for (const auto &c : stored) {
                    tiles = tiles && c.start == next && c.end >= c.start && c.end < total && c.written >= 0;
                    if (!tiles) break;
                    next = c.end + 1;
                }
                tiles = tiles && next == total;
                const QString validator = meta.contains("validator") && meta["validator"].is_string()
                                              ? QString::fromStdString(meta["validator"].get<std::string>())
                                              : QString();
                const bool sameFile = validator.isEmpty() || current.isEmpty() || validator == current;
                if (tiles && sameFile) {
                    if (storedValidator) *storedValidator = validator;
                    return stored;
                }
            }
        }
    } catch (...) {
    }
    QString base = partPath;
    if (base.endsWith(QLatin1String(".download"))) base.chop(int(qstrlen(".download")));
    cleanupPartFiles(base);
    return fresh;
}

void ChunkedDownloadEngine::cleanupPartFiles(const QString &basePath) {
    // Only the names this engine gives its files: the part file, its resume file, and the resume
    // file's own temporary file, which only a crash in the middle of a save leaves. Another
    // program's names that merely begin like these ("<name>.part" of a browser, "<name>.part.1" of
    // a split archive) are not ours. Only plain files: a link or a folder at one of our names was
    // never made by us.
    for (const char *suffix : {".download", ".download.meta", ".download.meta.tmp"}) {
        const QByteArray path = QFile::encodeName(basePath + QLatin1String(suffix));
        struct stat there {};
        if (::lstat(path.constData(), &there) == 0 && S_ISREG(there.st_mode)) ::unlink(path.constData());
    }
}

// ---------------------------------------------------------------------------------------------
// Final name

std::optional<QString> ChunkedDownloadEngine::_mimeExt(const std::optional<QString> &contentType) {
    if (!contentType) return std::nullopt;
    static const QHash<QString, QString> table = {
        {"video/mp4", "mp4"},
        {"video/webm", "webm"},
        {"video/x-matroska", "mkv"},
        {"video/3gpp", "3gp"},
        {"audio/mpeg", "mp3"},
        {"audio/mp4", "m4a"},
        {"audio/ogg", "ogg"},
        {"audio/wav", "wav"},
        {"audio/aac", "aac"},
        {"audio/flac", "flac"},
        {"audio/opus", "opus"},
        {"audio/webm", "weba"},
        {"application/pdf", "pdf"},
        {"application/zip", "zip"},
        {"application/x-7z-compressed", "7z"},
        {"application/x-rar-compressed", "rar"},
        {"image/jpeg", "jpg"},
        {"image/png", "png"},
        {"application/vnd.android.package-archive", "apk"},
        {"application/x-msdownload", "exe"},
    };
    QString type = *contentType;
    const int semi = type.indexOf(QLatin1Char(';'));
    if (semi >= 0) type.truncate(semi);
    type = type.trimmed().toLower();
    const auto it = table.constFind(type);
    if (it == table.constEnd()) return std::nullopt;
    return *it;
}


std::optional<QString> ChunkedDownloadEngine::_cdFilename(const QMap<QString, QString> &headers) {
    // Repeated Content-Disposition lines give no name: which one the server meant is not known.
    const auto found = http_headers::dispositionName(headers.value(QStringLiteral("content-disposition"))).found;
    if (!found) return std::nullopt;
    const QString name = file_names::safeName(tryPercentDecodeStrict(*found).value_or(*found));
    if (name.isEmpty()) return std::nullopt;
    return name;
}

QString ChunkedDownloadEngine::_bestOutputPath(const QString &outputPath, const QMap<QString, QString> &headers, bool preserveName) {
    const QFileInfo output(outputPath);
    const std::optional<QString> contentType =
        headers.contains(QStringLiteral("content-type")) ? std::optional<QString>(headers.value(QStringLiteral("content-type"))) : std::nullopt;
    const auto ext = _mimeExt(contentType);
    if (!preserveName) {
        if (auto name = _cdFilename(headers)) {
            QString file = *name;
            if (!file.contains(QLatin1Char('.')) && ext) file += QLatin1Char('.') + *ext;
            return QDir(output.path()).filePath(file);
        }
    }
    if (!output.fileName().contains(QLatin1Char('.')) && ext) return outputPath + QLatin1Char('.') + *ext;
    return outputPath;
}

QString ChunkedDownloadEngine::placeFinishedFile(const QString &partPath, const QString &finalPath, const QString &outputPath,
                                                const std::function<QString(const QString &)> &claim) {
    // Nothing is ever replaced: not a file the user has, not the file of another task. Each place is
    // claimed at the moment it is taken (the server's name may be another task's reservation, and
    // a file may have appeared at the output path since the run began), and the move fails rather
    // than replace a file that appears between the claim and the move; the name is then claimed
    // again.
    auto claimFor = [&](const QString &wanted) {
        if (claim) return claim(wanted);
        return file_names::freePath(wanted, [](const QString &path) { return file_names::entryExists(path); });
    };
    // A link put in the part file's place is never moved to the final name.
    file_io::requirePlainOrNothing(partPath);
    QStringList places{finalPath};
    if (QFileInfo(outputPath).absoluteFilePath() != QFileInfo(finalPath).absoluteFilePath()) places << outputPath;
    for (const QString &wanted : places) {
        QString previous;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QString target = claimFor(wanted);
            if (target.isEmpty() || target == previous) break;
            if (_finishProbe) _finishProbe("claimed", target);
            if (file_names::renameNoReplace(partPath, target)) {
                if (_finishProbe) _finishProbe("placed", target);
                return target;
            }
            if (errno == ELOOP) throw FilesystemError(S::errNotPlainFile(partPath));
            if (errno != EEXIST) break;
            previous = target;
        }
    }
    return partPath;
}

void ChunkedDownloadEngine::_verifyFile(const QString &path, qint64 expectedSize) {
    const QFileInfo info(path);
    const qint64 size = info.exists() ? info.size() : 0;
    if (size == 0 || (expectedSize > 0 && std::abs(size - expectedSize) > 1024)) {
        QFile::remove(path);
        throw FilesystemError(S::errFileCorrupted());
    }
}

} // namespace zorbel
