#include "providers/download_provider.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_names.h"
#include "providers/history_store.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"
#include "services/runs/run_starter.h"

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

// The names of the temporary files of a task whose file is named `fileName` (a YouTube task's
// without its extension) that the start-up deletes from its folder; with `all`, every temporary
// name of its runs, as when the task is removed.
QRegularExpression startUpTemporaries(const QString &fileName, DownloadType type, bool unfinished, bool all = false) {
    const QString name = QRegularExpression::escape(fileName);
    if (type == DownloadType::youtube) {
        // A YouTube run names its files after the task's reserved name, the next free number when
        // that was taken, and the stream's extension. What a stopped join or extraction left goes,
        // and so does the stream an extraction was to read: the next run writes them anew. The
        // parts of the streams being fetched (and the segmented engine's files for them) are the
        // bytes an unfinished task goes on from, and stay for its next run; those of a finished
        // task's run go. The half-written copy of a resume file always goes.
        QString kinds = unfinished ? QStringLiteral(R"((joined|extract)\.part(\.download(\.meta(\.tmp)?)?)?|combined\.part|(video|audio|combined)\.part\.download\.meta\.tmp)")
                                   : QStringLiteral(R"((video|audio|combined|joined|extract)\.part(\.download(\.meta(\.tmp)?)?)?)");
        // A removed task's: all of them, and the segmented engine's files of a stream fetched
        // straight to its name.
        if (all) kinds = QStringLiteral(R"((video|audio|combined|joined|extract)\.part(\.download(\.meta(\.tmp)?)?)?|download(\.meta(\.tmp)?)?)");
        return QRegularExpression(QStringLiteral(R"(\A%1( \(\d+\))?\.[A-Za-z0-9]{1,16}\.(%2)\z)").arg(name, kinds));
    }
    // The segmented engine's part and resume files stay for the run that goes on from them; the
    // half-written copy of a resume file that a crash left, and the HLS engine's audio and joined
    // files (a run starts them anew) go.
    return QRegularExpression(QStringLiteral(R"(\A%1\.(download\.meta\.tmp|audio\.download|joined\.download)\z)").arg(name));
}

// The files an unfinished YouTube task whose file is named `fileName` (without its extension) goes
// on from at its next run: its streams' parts and the segmented engine's files for them. Another
// task's temporaries may be named alike ("clip (1).mp4.video.part" is a file of "clip" or of
// "clip (1)"), so these stay whoever else's rule takes them.
QRegularExpression youTubeProgress(const QString &fileName) {
    return QRegularExpression(
        QStringLiteral(R"(\A%1( \(\d+\))?\.[A-Za-z0-9]{1,16}\.((video|audio)\.part(\.download(\.meta)?)?|combined\.part\.download(\.meta)?|download(\.meta)?)\z)")
            .arg(QRegularExpression::escape(fileName)));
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
    // Only a finished task has a file of its own: an unfinished one's run has not moved anything to
    // its path yet (its part files are cleaned up apart), and what is there is someone else's.
    if (task.status != DownloadStatus::completed) return;
    const QString path = task.filePath.value_or(_taskOutputPath(task));
    // Only ever the task's own file inside its output folder: a path from an edited history or a
    // name that climbs out of the folder deletes nothing.
    if (!isInsideFolder(path, _taskOutputDir(task))) return;
    // A link was never moved into place by us: it is not the task's file.
    struct stat own {};
    if (::lstat(QFile::encodeName(path).constData(), &own) != 0 || !S_ISREG(own.st_mode)) return;
    // Nor is the file another task in the list finished there, by whatever name it reaches it.
    for (const auto &other : queue->tasks) {
        if (other.get() == &task || !other->filePath) continue;
        struct stat theirs {};
        if (::stat(QFile::encodeName(*other->filePath).constData(), &theirs) == 0 && theirs.st_dev == own.st_dev &&
            theirs.st_ino == own.st_ino)
            return;
    }
    QFile::remove(path);
}

void DownloadProvider::_cleanupTaskFiles(const DownloadTask &task) {
    if (task.type == DownloadType::torrent) return;
    if (task.type == DownloadType::youtube) {
        // Its runs' files are named after the stream: every one of them in its folder goes.
        const QFileInfo path(_runSnapshot(task).outputPath);
        const QString name = path.fileName();
        if (!path.isAbsolute() || name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return;
        const QString folder = QFileInfo(path.absolutePath()).canonicalFilePath();
        if (!folder.isEmpty()) _deleteTemporaries(folder, {startUpTemporaries(name, task.type, false, true)}, &task);
        return;
    }
    const QString base = _taskOutputPath(task);
    if (!isInsideFolder(base, _taskOutputDir(task))) return;
    _runs.discardPartFiles(base);
}

void DownloadProvider::_deleteTemporaries(const QString &folder, const QList<QRegularExpression> &temporaries,
                                          const DownloadTask *leaving) {
    // Nor is a file that a task in the list keeps, whatever another task's temporaries are
    // called: its finished file, and the path it downloads to with that path's part and resume
    // files (a download may really be named "clip.mp4.video.part"). Known by device and inode, so
    // that any spelling of its path counts. Gathered only once a file looks like one to delete: a
    // folder with nothing left over asks the disk nothing more.
    std::optional<QSet<QPair<dev_t, ino_t>>> keptFiles;
    auto isKept = [&](const struct stat &file) {
        if (!keptFiles) {
            keptFiles.emplace();
            auto keep = [&keptFiles](const QString &path) {
                struct stat there {};
                if (!path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &there) == 0 && S_ISREG(there.st_mode))
                    keptFiles->insert({there.st_dev, there.st_ino});
            };
            for (const auto &task : queue->tasks) {
                if (task->filePath) keep(*task->filePath);
                if (task->type == DownloadType::torrent || task->type == DownloadType::youtube) continue;
                const QString output = _taskOutputPath(*task);
                for (const char *suffix : {"", ".download", ".download.meta"}) keep(output + QLatin1String(suffix));
            }
        }
        return keptFiles->contains({file.st_dev, file.st_ino});
    };
    // The progress of the unfinished YouTube tasks in the list (but the one that leaves it).
    std::optional<QList<QRegularExpression>> progress;
    auto isProgress = [&](const QString &name) {
        if (!progress) {
            progress.emplace();
            for (const auto &task : queue->tasks) {
                if (task->type != DownloadType::youtube || isFinished(task->status) || task.get() == leaving) continue;
                const QString own = QFileInfo(_runSnapshot(*task).outputPath).fileName();
                if (!own.isEmpty()) progress->append(youTubeProgress(own));
            }
        }
        return std::any_of(progress->cbegin(), progress->cend(),
                           [&name](const QRegularExpression &rule) { return rule.match(name).hasMatch(); });
    };
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        // A link is never taken for a file of ours, whatever its name.
        if (entry.isSymLink() || !entry.isFile()) continue;
        const QString name = entry.fileName();
        if (!std::any_of(temporaries.cbegin(), temporaries.cend(),
                         [&name](const QRegularExpression &rule) { return rule.match(name).hasMatch(); }))
            continue;
        if (isProgress(name)) continue;
        const QByteArray path = QFile::encodeName(entry.absoluteFilePath());
        struct stat there {};
        if (::lstat(path.constData(), &there) != 0 || !S_ISREG(there.st_mode) || isKept(there)) continue;
        ::unlink(path.constData());
    }
}

QCoro::Task<void> DownloadProvider::_cleanupOrphanTempFiles() {
    try {
        // Only the temporary files of tasks in the list are ours to delete, each in its task's own
        // folder: a file of the user's (or of another program) whose name merely ends like one of
        // ours ("holiday.mp4.joined.part", "notes.download") stays, task or no task.
        QHash<QString, QList<QRegularExpression>> byFolder; // canonical folder -> the names of its tasks' files
        for (const auto &task : queue->tasks) {
            if (task->type == DownloadType::torrent) continue;
            // The path its run names its files after (a YouTube task's without the extension).
            const QFileInfo path(_runSnapshot(*task).outputPath);
            // A path of an edited history that names no file ("/downloads/", "/downloads/..")
            // names no temporaries either.
            const QString name = path.fileName();
            if (!path.isAbsolute() || name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) continue;
            const QString canonical = QFileInfo(path.absolutePath()).canonicalFilePath();
            if (!canonical.isEmpty()) byFolder[canonical].append(startUpTemporaries(name, task->type, !isFinished(task->status)));
        }
        for (auto it = byFolder.cbegin(); it != byFolder.cend(); ++it) _deleteTemporaries(it.key(), it.value());
    } catch (...) {
        // The clean-up is best effort.
    }
    co_return;
}

} // namespace zorbel
