// Plain-file runs (plain, social and Google Drive links: the run itself is DirectRun's,
// services/runs/direct_run.h), what the provider hands a run and how it follows one, the completion
// steps of every task, the category folders and the two file-name operations.

#include "providers/download_provider.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "core/async.h"
#include "core/file_names.h"
#include "desktop/notification_service.h"
#include "core/app_error.h"
#include "providers/history_store.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"
#include "services/runs/run_starter.h"
#include "services/runs/task_names.h"

namespace zorbel {

namespace {

using task_names::cutAt;
using task_names::kMaxNameBytes;
constexpr auto sanitizedName = task_names::sanitized;
using task_names::utf8Length;

// The name of a task's file: its custom name or title, cleaned, with the first format's extension.
QString taskFileName(const DownloadTask &task) {
    QString name = sanitizedName(task.customName ? *task.customName : task.info.title);
    // An empty name would make the folder itself the task's file.
    if (name.isEmpty()) name = QStringLiteral("_");
    const QString ext = task.info.formats.isEmpty() ? QString() : task.info.formats.first().ext;
    if (!ext.isEmpty() && !name.endsWith(QLatin1Char('.') + ext, Qt::CaseInsensitive)) {
        const QString suffix = QLatin1Char('.') + ext;
        // The extension stays whole; the name gives way when both would pass the byte limit.
        const qsizetype room = std::max<qsizetype>(0, kMaxNameBytes - utf8Length(suffix));
        if (utf8Length(name) > room) name = cutAt(name, name.size(), room);
        name += suffix;
        if (utf8Length(name) > kMaxNameBytes) name = cutAt(name, name.size(), kMaxNameBytes);
    }
    return name;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The run

QCoro::Task<void> DownloadProvider::_runDirectDownload(std::shared_ptr<DownloadTask> task) {
    const quint64 run = task->runToken;
    // A file that appeared at the reserved path since the task was created (and is no part file of
    // this task's) is not ours: the task moves to the next free name instead of writing over it.
    if (task->outputPath && QFileInfo(*task->outputPath).isFile() &&
        !QFileInfo::exists(*task->outputPath + QStringLiteral(".download"))) {
        task->outputPath = _freeOutputPath(*task->outputPath, task.get(), true);
        history->save(&queue->tasks);
    }
    auto running = _runs.run(_runSnapshot(*task), _runServices(task, run), _runReport(task, run));
    co_await std::move(running);
}

// ---------------------------------------------------------------------------------------------
// What a run is handed, and what it tells

RunSnapshot DownloadProvider::_runSnapshot(const DownloadTask &task) const {
    RunSnapshot snapshot;
    snapshot.taskId = task.id;
    snapshot.url = task.url;
    snapshot.type = task.type;
    if (task.type == DownloadType::youtube) {
        // The reserved path without an extension: the stream's completes it.
        snapshot.outputPath = task.outputPath.value_or(QString());
        if (snapshot.outputPath.isEmpty()) {
            QString name = _sanitize(task.customName.value_or(task.info.title));
            if (name.isEmpty()) name = QStringLiteral("_");
            snapshot.outputPath = QDir(_taskOutputDir(task)).filePath(name);
        }
    } else {
        snapshot.outputPath = _taskOutputPath(task);
    }
    snapshot.cookie = task.cookieHeader;
    snapshot.referer = task.refererHeader;
    snapshot.audioUrl = task.audioUrl;
    snapshot.partUrls = task.partUrls;
    if (task.info.isDirect && !task.info.formats.isEmpty()) snapshot.knownSize = task.info.formats.first().filesize;
    snapshot.preserveName = task.customName.has_value();
    snapshot.connections = effectiveConnections();
    snapshot.formatSelector = task.formatSelector;
    snapshot.audioOnly = task.isAudioOnly;
    snapshot.videoId = task.info.id;
    snapshot.duration = task.info.duration;
    snapshot.qualityLabel = task.qualityLabel;
    return snapshot;
}

RunServices DownloadProvider::_runServices(std::shared_ptr<DownloadTask> task, quint64 run) {
    const QPointer<DownloadProvider> alive(this);
    RunServices services;
    services.left = [task, run] { return _runLeft(*task, run); };
    services.claimPath = [alive, task](const QString &wanted) -> QString {
        if (!alive) return file_names::freePath(wanted, [](const QString &path) { return file_names::entryExists(path); });
        return alive->_claimPath(*task, wanted);
    };
    services.claimFinishedPath = [alive, task, run](const QString &wanted) -> QString {
        if (!alive) return file_names::freePath(wanted, [](const QString &path) { return file_names::entryExists(path); });
        // The finished file is moved there: a folder of that name is as taken as a file.
        const QString path = alive->_claimPath(*task, wanted, true);
        if (!_runLeft(*task, run)) {
            task->filePath = path;
            alive->history->flush(&alive->queue->tasks);
        }
        return path;
    };
    services.chooseStreams = _streamChoice;
    return services;
}

RunReport DownloadProvider::_runReport(std::shared_ptr<DownloadTask> task, quint64 run) {
    const QPointer<DownloadProvider> alive(this);
    return [alive, task, run](const RunEvent &event) {
        if (alive && !_runLeft(*task, run)) alive->_applyRunEvent(*task, event);
    };
}

void DownloadProvider::_applyRunEvent(DownloadTask &task, const RunEvent &event) {
    if (!runs::apply(task, event)) return;
    if (event.kind == RunEvent::Kind::transfer) {
        _addSpeedSample(task, task.speedBytes);
        _syncForegroundService();
    }
    notifyListeners();
}

void DownloadProvider::_addSpeedSample(DownloadTask &task, qint64 bytesPerSecond) {
    if (bytesPerSecond <= 0) return;
    task.speedHistory.append(double(bytesPerSecond) / 1024.0);
    while (task.speedHistory.size() > 60) task.speedHistory.removeFirst();
}

// ---------------------------------------------------------------------------------------------
// Completion

QCoro::Task<void> DownloadProvider::_onDownloadComplete(std::shared_ptr<DownloadTask> task) {
    if (settings->autoCategorize && task->filePath) {
        try {
            if (const auto moved = co_await _categorizeFile(*task->filePath, _taskOutputDir(*task))) {
                task->filePath = moved->first;
                task->category = moved->second;
            }
        } catch (...) {
            // The file stays where the engine wrote it.
        }
    }

    if (settings->toastNotif) {
        try {
            co_await NotificationService::show(QStringLiteral("Zorbel"), task->info.title);
        } catch (...) {
            qDebug().noquote() << QStringLiteral("Toast failed: ") + errorText(std::current_exception());
        }
    }

    if (task->filePath) {
        const QString lower = task->filePath->toLower();
        // Only an offer: the screens ask, and nothing downloaded is ever run on this platform.
        if (lower.endsWith(QLatin1String(".exe")) || lower.endsWith(QLatin1String(".msi"))) {
            pendingInstaller = task;
            notifyListeners();
        }
    }
}

namespace {

// Whether `path` is a folder of the user's own: one they own, or one a link of theirs leads to. A
// folder or a link that another user made in a download folder that others may write to would
// take a finished file out of the user's hands.
bool isOwnFolder(const QString &path) {
    const QByteArray name = QFile::encodeName(path);
    const uid_t self = ::geteuid();
    struct stat entry {};
    if (::lstat(name.constData(), &entry) != 0) return false;
    if (S_ISLNK(entry.st_mode) && (entry.st_uid != self || ::stat(name.constData(), &entry) != 0)) return false;
    return S_ISDIR(entry.st_mode) && entry.st_uid == self;
}

} // namespace

QCoro::Task<std::optional<std::pair<QString, QString>>> DownloadProvider::_categorizeFile(QString path, QString folder) {
    const QString category = _categoryFor(path);
    const QString categoryDir = QDir(folder).filePath(category);
    if (!QDir().mkpath(categoryDir) || !isOwnFolder(categoryDir)) co_return std::nullopt;
    const QString target = QDir(categoryDir).filePath(QFileInfo(path).fileName());
    // Never over a file of the same name already in the category folder: both then stay where they
    // are, with no gap between the check and the move.
    if (!file_names::renameNoReplace(path, target)) co_return std::nullopt;
    co_return std::make_pair(target, category);
}

QString DownloadProvider::_categoryFor(const QString &path) {
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    const QString ext = (dot < 0 ? path : path.mid(dot + 1)).toLower();
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        for (const char *e : {"mp4", "mkv", "avi", "mov", "webm", "flv", "ts", "m4v", "3gp"}) t.insert(QLatin1String(e), QStringLiteral("Videos"));
        for (const char *e : {"mp3", "aac", "flac", "wav", "ogg", "m4a", "opus", "wma", "weba"}) t.insert(QLatin1String(e), QStringLiteral("Audio"));
        for (const char *e : {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "csv", "epub"})
            t.insert(QLatin1String(e), QStringLiteral("Documents"));
        for (const char *e : {"exe", "msi", "apk", "xapk", "obb"}) t.insert(QLatin1String(e), QStringLiteral("Apps"));
        return t;
    }();
    return table.value(ext, QStringLiteral("Other"));
}

// ---------------------------------------------------------------------------------------------
// File names

QString DownloadProvider::_sanitize(const QString &text) { return sanitizedName(text); }

QString DownloadProvider::_taskOutputDir(const DownloadTask &task) const {
    if (!task.outputDir.isEmpty() && QDir::isAbsolutePath(task.outputDir)) return task.outputDir;
    return settings->downloadDir;
}

QString DownloadProvider::_taskOutputPath(const DownloadTask &task) const {
    if (task.outputPath) return *task.outputPath;
    return QDir(_taskOutputDir(task)).filePath(taskFileName(task));
}

namespace {

// The name a new reservation starts from: for a YouTube task without its extension, which comes
// with the stream that the run is given.
QString reservationName(const DownloadTask &task) {
    if (task.type != DownloadType::youtube) return taskFileName(task);
    const QString name = sanitizedName(task.customName ? *task.customName : task.info.title);
    return name.isEmpty() ? QStringLiteral("_") : name;
}

// A file or a link is there (a folder cannot be written over by a file).
bool fileOrLinkExists(const QString &path) {
    const QFileInfo info(path);
    return info.isSymLink() || (info.exists() && !info.isDir());
}

bool isUnfinished(const DownloadTask &task) {
    return task.status != DownloadStatus::completed && task.status != DownloadStatus::error &&
           task.status != DownloadStatus::cancelled;
}

} // namespace

bool DownloadProvider::_pathTaken(const QString &path, const DownloadTask *self) const {
    if (fileOrLinkExists(path)) return true;
    if (const DownloadTask *holder = _claimedPaths.value(path, nullptr); holder && holder != self) return true;
    for (const auto &task : queue->tasks) {
        if (task.get() == self) continue;
        if (task->outputPath == path || task->filePath == path) return true;
    }
    return false;
}

QString DownloadProvider::_freeOutputPath(const QString &wanted, const DownloadTask *self, bool hasExtension) const {
    return file_names::freePath(wanted, [this, self](const QString &path) { return _pathTaken(path, self); }, hasExtension,
                                kMaxNameBytes);
}

QString DownloadProvider::_claimPath(const DownloadTask &task, const QString &wanted, bool folderIsTaken) {
    const QString path = file_names::freePath(
        wanted, [&](const QString &p) { return _pathTaken(p, &task) || (folderIsTaken && QFileInfo(p).isDir()); }, true,
        kMaxNameBytes);
    _claimedPaths.insert(path, &task);
    return path;
}

void DownloadProvider::_releaseClaims(const DownloadTask &task) {
    _claimedPaths.removeIf([&task](const QHash<QString, const DownloadTask *>::iterator &it) { return it.value() == &task; });
}

void DownloadProvider::_takeInFinishedFiles() {
    bool changed = false;
    for (const auto &task : queue->tasks) {
        // A run records the path of its finished file just before it moves the file there; a task
        // stored as running (now queued again) whose file is at that path and whose part file is
        // gone had finished when the program stopped.
        if (task->status != DownloadStatus::queued || task->type == DownloadType::torrent) continue;
        if (!task->filePath || !QFileInfo(*task->filePath).isFile()) continue;
        const QString output = _taskOutputPath(*task);
        if (QFileInfo::exists(output + QStringLiteral(".download"))) continue;
        task->status = DownloadStatus::completed;
        task->progress = 100;
        task->clearSpeedAndEta();
        task->errorMessage.reset();
        task->errorStatus.reset();
        // The resume file that a stop between the move and its deletion left behind.
        _runs.discardPartFiles(output);
        qDebug().noquote() << QStringLiteral("History: %1 had finished before the program stopped: %2").arg(task->id, *task->filePath);
        changed = true;
    }
    if (changed) history->save(&queue->tasks);
}

void DownloadProvider::_reserveOutputPath(DownloadTask &task) const {
    task.outputDir = _taskOutputDir(task);
    const QString wanted = QDir(task.outputDir).filePath(reservationName(task));
    if (task.type == DownloadType::youtube) {
        task.outputPath = _freeOutputPath(wanted, &task, false);
        return;
    }
    // Nor a name whose part or resume file is there already: no task in the list made them (a
    // task of a history that could not be read, or the user's own), and the new run would take
    // them for its own, going on from bytes of another file or deleting them.
    task.outputPath = file_names::freePath(
        wanted,
        [this, &task](const QString &path) {
            return _pathTaken(path, &task) || file_names::entryExists(path + QStringLiteral(".download")) ||
                   file_names::entryExists(path + QStringLiteral(".download.meta"));
        },
        true, kMaxNameBytes);
}

void DownloadProvider::_reserveLoadedOutputPaths() {
    // Oldest first: when two tasks want one path, the older keeps it. Tasks created before the
    // history was loaded stand at the head of the list and give way.
    QSet<QString> held;
    for (auto it = queue->tasks.crbegin(); it != queue->tasks.crend(); ++it) {
        DownloadTask &task = **it;
        task.outputDir = _taskOutputDir(task);
        if (task.outputPath && !QDir::isAbsolutePath(*task.outputPath)) task.outputPath.reset();
        if (task.outputPath && !held.contains(*task.outputPath)) {
            held.insert(*task.outputPath);
            continue;
        }
        const bool youtube = task.type == DownloadType::youtube;
        const QString wanted = task.outputPath.value_or(QDir(task.outputDir).filePath(reservationName(task)));
        // A finished task keeps the path its name gives; an unfinished one keeps it when its part
        // file is there or nothing is, and otherwise takes a free name so that finishing never
        // lands on a file it did not start.
        const bool keep = !held.contains(wanted) &&
                          (!isUnfinished(task) || youtube || !fileOrLinkExists(wanted) ||
                           fileOrLinkExists(wanted + QStringLiteral(".download")));
        if (keep) {
            task.outputPath = wanted;
        } else {
            task.outputPath.reset();
            task.outputPath = _freeOutputPath(wanted, &task, !youtube);
        }
        held.insert(*task.outputPath);
    }
}

} // namespace zorbel
