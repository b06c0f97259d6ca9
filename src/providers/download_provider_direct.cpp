// Plain-file runs (plain, social and Google Drive links) through the direct download service, the
// completion steps of every task, the category folders and the two file-name operations.

#include "providers/download_provider.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>

#include "core/async.h"
#include "core/file_names.h"
#include "desktop/notification_service.h"
#include "models/app_error.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"
#include "services/cookie_store.h"
#include "services/direct_download_service.h"

namespace zorbel {

namespace {

// A file name may hold at most 255 bytes. The longest suffix a part file adds to a task's name is
// ".download.meta" (".combined.part" is as long), so a task's name keeps within 241 bytes.
constexpr qsizetype kMaxNameBytes = 255 - 14;
constexpr qsizetype kMaxNameChars = 120;

qsizetype utf8Length(QStringView text) { return text.toUtf8().size(); }

// The longest start of `text` that has at most `maxUnits` UTF-16 units and `maxBytes` UTF-8 bytes,
// never ending inside a surrogate pair.
QString cutAt(const QString &text, qsizetype maxUnits, qsizetype maxBytes) {
    qsizetype units = 0, bytes = 0;
    while (units < text.size()) {
        const bool pair = text[units].isHighSurrogate() && units + 1 < text.size() && text[units + 1].isLowSurrogate();
        const qsizetype width = pair ? 2 : 1;
        const qsizetype size = utf8Length(QStringView(text).mid(units, width));
        if (units + width > maxUnits || bytes + size > maxBytes) break;
        units += width;
        bytes += size;
    }
    return text.left(units);
}

// The name of a task's file: its custom name or title, cleaned, with the first format's extension.
QString taskFileName(const DownloadTask &task) {
    QString name = DownloadProvider::_sanitize(task.customName ? *task.customName : task.info.title);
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
    const QString outputPath = _taskOutputPath(*task);
    QString url = task->url;
    std::optional<QString> cookie = task->cookieHeader;

    // A Drive link is resolved afresh at every run; when it cannot be, the stored values stay.
    const std::optional<QString> driveId = _extractGoogleDriveId(url);
    if (driveId) {
        if (const auto resolved = co_await _resolveGDrive(*driveId, CookieStore::instance().forUrl(task->url))) {
            url = resolved->url;
            cookie = resolved->cookie;
        }
    }

    std::optional<qint64> knownSize;
    if (!driveId && task->info.isDirect && !task->info.formats.isEmpty()) knownSize = task->info.formats.first().filesize;

    DirectDownloadRequest request;
    request.url = url;
    request.outputPath = outputPath;
    request.taskId = task->id;
    request.connections = effectiveConnections();
    request.cookie = cookie;
    request.knownSize = knownSize;
    request.preserveName = task->customName.has_value();
    request.refererHeader = task->refererHeader;
    Stream<DownloadProgress> stream = DirectDownloadService::instance().download(request);

    std::optional<QString> namedPath;
    // A failure event is rethrown by next() and passed on to the queue runner unchanged.
    while (std::optional<DownloadProgress> event = co_await stream.next()) {
        if (task->status == DownloadStatus::cancelled) {
            stream.cancel();
            co_return;
        }
        task->progress = event->percent;
        task->speed = event->speed;
        task->eta = event->eta;
        task->totalSize = event->totalSize;
        task->chunkProgress = event->chunkProgress;
        if (event->filePath) namedPath = event->filePath;
        _addSpeedSample(*task, event->speed);
        _syncForegroundService();
        notifyListeners();
    }

    if (task->status == DownloadStatus::cancelled) co_return;
    if (namedPath)
        task->filePath = namedPath;
    else if (QFileInfo(outputPath).isFile())
        task->filePath = outputPath;
    else
        task->filePath.reset();
}

void DownloadProvider::_addSpeedSample(DownloadTask &task, const QString &speedText) {
    const double kbs = QueueManager::parseSpeedKbs(speedText);
    if (!(kbs > 0)) return;
    task.speedHistory.append(kbs);
    while (task.speedHistory.size() > 60) task.speedHistory.removeFirst();
}

// ---------------------------------------------------------------------------------------------
// Completion

QCoro::Task<void> DownloadProvider::_onDownloadComplete(std::shared_ptr<DownloadTask> task) {
    if (settings->autoCategorize && task->filePath) {
        try {
            if (const auto moved = co_await _categorizeFile(*task->filePath, task->outputDir)) {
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

QCoro::Task<std::optional<std::pair<QString, QString>>> DownloadProvider::_categorizeFile(QString path, QString folder) {
    const QString category = _categoryFor(path);
    const QString categoryDir = QDir(folder).filePath(category);
    if (!QDir().mkpath(categoryDir)) co_return std::nullopt;
    const QString target = QDir(categoryDir).filePath(QFileInfo(path).fileName());
    // QFile::rename never replaces an existing file: a file of the same name already in the category
    // folder stays, and so does this one.
    if (QFileInfo::exists(target) || !QFile::rename(path, target)) co_return std::nullopt;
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

QString DownloadProvider::_sanitize(const QString &text) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    QString name = text;
    name.replace(blanks, QStringLiteral(" "));
    name = cutAt(name.trimmed(), kMaxNameChars, kMaxNameBytes);
    // The one file-name rule: no separators, NUL or control characters, never "." or "..".
    return file_names::safeName(name, kMaxNameBytes);
}

QString DownloadProvider::_taskOutputPath(const DownloadTask &task) const {
    return QDir(task.outputDir).filePath(taskFileName(task));
}

} // namespace zorbel
