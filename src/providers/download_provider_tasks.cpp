#include "providers/download_provider.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include "core/file_names.h"
#include "providers/history_store.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"
#include "services/chunked_download_engine.h"

namespace zorbel {

namespace {

// Whether path names an entry inside folder (the folder itself or one of its subfolders, links
// resolved): the only places where files of a task may be deleted.
bool isInsideFolder(const QString &path, const QString &folder) {
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder) || !QDir::isAbsolutePath(path)) return false;
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty()) return false;
    const QFileInfo entry(path);
    const QString name = entry.fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    const QString parent = entry.dir().canonicalPath();
    if (parent.isEmpty()) return false;
    return parent == root || parent.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}

// The text from the last "." of a file name to its end; a "." that starts the name does not count.
QString extensionOf(const QString &fileName) {
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? fileName.mid(dot) : QString();
}

bool isFinished(DownloadStatus status) {
    return status == DownloadStatus::completed || status == DownloadStatus::error || status == DownloadStatus::cancelled;
}

} // namespace

QCoro::Task<void> DownloadProvider::startDownload(QString url, std::optional<QString> customName,
                                                  std::optional<QDateTime> scheduledAt) {
    if (!videoInfo) co_return;
    if (isDuplicate(url)) {
        fetchError = S::errDuplicateUrl();
        notifyListeners();
        co_return;
    }

    const VideoInfo info = *videoInfo;
    QString taskUrl = url;
    QString label = S::directDownload();
    QString selector = QStringLiteral("direct");
    std::optional<QString> cookie;
    std::optional<QString> referer;
    std::optional<QString> audioUrl;
    QStringList partUrls;
    if (info.isDirect) {
        if (pendingUrl) {
            taskUrl = *pendingUrl;
            cookie = pendingCookie;
        }
    } else if (info.isYouTube) {
        if (audioOnly) {
            label = S::audioOnlyM4A();
            selector = QStringLiteral("audio_only");
        } else {
            selector = QStringLiteral("best_%1").arg(qualityHeight);
            label = qualityHeight < 2160 ? QStringLiteral("%1p HD").arg(qualityHeight) : S::bestQuality4K();
        }
    } else if (info.isSocialMedia) {
        if (const auto format = _selectSocialFormat(info.formats, qualityHeight, audioOnly)) {
            if (format->url) {
                taskUrl = *format->url;
                referer = format->refererHeader;
                cookie = format->cookieHeader;
                audioUrl = format->audioUrl;
                partUrls = format->partUrls;
            }
            label = format->qualityLabel();
        }
    }

    videoInfo.reset();
    fetchError.reset();
    pendingUrl.reset();
    pendingCookie.reset();
    pendingFilename.reset();
    notifyListeners();

    queue->createTask({
        .url = taskUrl,
        .info = info,
        .formatSelector = selector,
        .qualityLabel = label,
        .isAudioOnly = audioOnly,
        .outputDir = settings->downloadDir,
        .type = info.isYouTube ? DownloadType::youtube : DownloadType::http,
        .customName = _cleanCustomName(customName),
        .scheduledAt = scheduledAt,
        .cookieHeader = cookie,
        .refererHeader = referer,
        .audioUrl = audioUrl,
        .partUrls = partUrls,
    });
    _processQueue();
}

QCoro::Task<void> DownloadProvider::startDownloadWithFormat(VideoFormat format, QString url,
                                                            std::optional<QString> customName) {
    if (!videoInfo) co_return;
    if (isDuplicate(url)) {
        fetchError = S::errDuplicateUrl();
        notifyListeners();
        co_return;
    }

    const VideoInfo info = *videoInfo;
    videoInfo.reset();
    fetchError.reset();
    notifyListeners();

    const bool social = info.isSocialMedia;
    queue->createTask({
        .url = social && format.url ? *format.url : url,
        .info = info,
        .formatSelector = format.formatId,
        .qualityLabel = format.qualityLabel(),
        .isAudioOnly = !format.hasVideo() && format.hasAudio(),
        .outputDir = settings->downloadDir,
        .type = info.isYouTube ? DownloadType::youtube : DownloadType::http,
        .customName = _cleanCustomName(customName),
        .scheduledAt = std::nullopt,
        .cookieHeader = social ? format.cookieHeader : std::nullopt,
        .refererHeader = social ? format.refererHeader : std::nullopt,
        .audioUrl = social && format.url ? format.audioUrl : std::nullopt,
        .partUrls = social && format.url ? format.partUrls : QStringList(),
    });
    _processQueue();
}

bool DownloadProvider::isDuplicate(const QString &url) const {
    if (!settings->preventDuplicates) return false;
    for (const auto &task : queue->tasks) {
        if (task->url == url && !isFinished(task->status)) return true;
    }
    return false;
}

void DownloadProvider::pauseTask(const QString &id) {
    queue->pauseTask(id);
    _syncForegroundService();
}

void DownloadProvider::resumeTask(const QString &id) { queue->resumeTask(id); }

void DownloadProvider::cancelTask(const QString &id) {
    queue->cancelTask(id);
    _syncForegroundService();
}

void DownloadProvider::retryTask(const QString &id) { queue->retryTask(id); }

void DownloadProvider::increasePriority(const QString &id) { queue->increasePriority(id); }

void DownloadProvider::decreasePriority(const QString &id) { queue->decreasePriority(id); }

void DownloadProvider::removeTask(const QString &id, bool deleteFiles) {
    if (const auto task = _findTask(id)) {
        _cleanupTaskFiles(*task);
        if (deleteFiles) _deleteTaskFile(*task);
    }
    queue->removeTask(id);
    _syncForegroundService();
}

void DownloadProvider::clearCompleted() {
    for (const auto &task : queue->tasks) {
        if (isFinished(task->status)) _cleanupTaskFiles(*task);
    }
    queue->clearCompleted();
}

QCoro::Task<bool> DownloadProvider::renameCompletedFile(QString id, QString newName) {
    try {
        const auto task = _findTask(id);
        if (!task || !task->filePath) co_return false;
        QString name = _sanitize(newName).trimmed();
        if (name.isEmpty()) co_return false;
        const QString current = *task->filePath;
        const QFileInfo currentInfo(current);
        if (!currentInfo.exists()) co_return false;
        if (extensionOf(name).isEmpty()) name += extensionOf(currentInfo.fileName());

        const QString target = currentInfo.dir().filePath(name);
        if (target == current) co_return true;
        // Nothing is overwritten: neither a file there nor the file another task will finish there.
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink() || _pathTaken(target, task.get())) co_return false;
        if (!file_names::renameNoReplace(current, target)) co_return false;

        task->filePath = target;
        const QString ext = extensionOf(name);
        task->customName = name.left(name.size() - ext.size());
        history->save(&queue->tasks);
        notifyListeners();
        co_return true;
    } catch (...) {
        co_return false;
    }
}

void DownloadProvider::pauseAll() {
    const auto snapshot = queue->tasks;
    for (const auto &task : snapshot) {
        if ((task->status == DownloadStatus::downloading || task->status == DownloadStatus::merging) && !task->isPaused) {
            queue->pauseTask(task->id);
            _syncForegroundService();
        }
    }
}

void DownloadProvider::resumeAll() {
    const auto snapshot = queue->tasks;
    for (const auto &task : snapshot) {
        if (task->isPaused) queue->resumeTask(task->id);
    }
}

bool DownloadProvider::hasCompleted() const { return queue->hasCompleted(); }

QString DownloadProvider::totalSpeed() const { return queue->totalSpeed(); }

std::optional<QString> DownloadProvider::_cleanCustomName(const std::optional<QString> &name) {
    if (!name) return std::nullopt;
    QString cleaned = name->trimmed();
    for (const QChar forbidden : QStringLiteral("<>:\"/\\|?*")) cleaned.replace(forbidden, QLatin1Char('_'));
    if (cleaned.isEmpty()) return std::nullopt;
    return cleaned;
}

std::shared_ptr<DownloadTask> DownloadProvider::_findTask(const QString &id) const { return queue->_find(id); }

void DownloadProvider::_deleteTaskFile(const DownloadTask &task) {
    const QString path = task.filePath.value_or(_taskOutputPath(task));
    // Only ever the task's own file inside its output folder: a path from an edited history or a
    // name that climbs out of the folder deletes nothing.
    if (!isInsideFolder(path, _taskOutputDir(task))) return;
    const QFileInfo entry(path);
    if (entry.isFile() || entry.isSymLink()) QFile::remove(path);
}

void DownloadProvider::_cleanupTaskFiles(const DownloadTask &task) {
    if (task.type == DownloadType::torrent) return;
    const QString base = _taskOutputPath(task);
    if (!isInsideFolder(base, _taskOutputDir(task))) return;
    ChunkedDownloadEngine::cleanupPartFiles(base);
}

QCoro::Task<void> DownloadProvider::_cleanupOrphanTempFiles() {
    try {
        const QDir folder(settings->downloadDir);
        if (settings->downloadDir.isEmpty() || !folder.exists()) co_return;

        // Only what our engines write: the segmented engine's part file "<name>.download" and
        // resume file "<name>.download.meta", and the temporary files of YouTube runs (their
        // parts, and the file a join or an audio extraction writes until it is whole). Other
        // programs' ".part", ".meta.json" or ".assembling" files in a shared folder are theirs.
        QSet<QString> known;
        QSet<QString> youtubeStems; // a YouTube task's file takes its extension from the stream
        for (const auto &task : queue->tasks) {
            const QString name = QFileInfo(_taskOutputPath(*task)).fileName();
            known.insert(name);
            if (task->type == DownloadType::youtube) youtubeStems.insert(name);
        }
        auto belongsToATask = [&](const QString &base) {
            if (known.contains(base)) return true;
            const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
            return dot > 0 && youtubeStems.contains(base.left(dot));
        };

        static const QRegularExpression engineFile(QStringLiteral(R"(\.download(\.meta)?\z)"));
        static const QRegularExpression youtubeFile(QStringLiteral(R"(\.(video|audio|combined|joined|extract)\.part\z)"));
        const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            if (!entry.isFile()) continue;
            const QString name = entry.fileName();
            const auto match = engineFile.match(name);
            if (match.hasMatch()) {
                if (belongsToATask(name.left(match.capturedStart()))) continue;
            } else if (!youtubeFile.match(name).hasMatch()) {
                continue;
            }
            // A YouTube run's ".video.part", ".audio.part" and ".combined.part" never survive a
            // start: their runs fetch them again. Nor does what a stopped join or extraction left
            // (".joined.part", ".extract.part"): the next run writes it anew.
            QFile::remove(entry.absoluteFilePath());
        }
    } catch (...) {
        // The clean-up is best effort.
    }
    co_return;
}

} // namespace zorbel
