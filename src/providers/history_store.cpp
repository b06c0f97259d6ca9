#include "providers/history_store.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "core/clock.h"
#include "core/json.h"
#include "models/app_error.h"
#include "providers/settings_store.h"

namespace zorbel {

namespace {

void logLine(const QString &prefix, const QString &text) { qDebug().noquote() << prefix + text; }

QString exceptionText(const std::exception &error) { return errorText(error); }

// The file's JSON, or null when the file holds the JSON null. Throws on an unreadable file or text
// that is no JSON.
Json readJsonFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw FilesystemError(QStringLiteral("Cannot open file, path = '%1' (%2)").arg(path, file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw FilesystemError(QStringLiteral("Cannot read file, path = '%1' (%2)").arg(path, file.errorString()));
    }
    return json::parse(bytes);
}

// The number after the first "task_" of an id; 0 when the rest is no decimal integer.
qint64 taskNumber(QString id) {
    const int at = id.indexOf(QLatin1String("task_"));
    if (at >= 0) id.remove(at, 5);
    bool ok = false;
    const qint64 n = id.toLongLong(&ok, 10);
    return ok ? n : 0;
}

// Each element through fromJson; a failing element is skipped with its log line.
template <typename Record>
QList<std::shared_ptr<Record>> readRecords(const Json &root, const QString &elementLog) {
    if (!root.is_array()) throw JsonTypeError(QStringLiteral("the history is not a JSON array"));
    QList<std::shared_ptr<Record>> records;
    for (const Json &element : root) {
        try {
            if (!element.is_object()) throw JsonTypeError(QStringLiteral("the record is not a JSON object"));
            records.append(std::make_shared<Record>(Record::fromJson(element)));
        } catch (const std::exception &e) {
            logLine(elementLog, exceptionText(e));
        }
    }
    return records;
}

template <typename List>
QByteArray encode(const List &records) {
    Json array = Json::array();
    for (const auto &record : records) array.push_back(record->toJson());
    return json::dump(array);
}

} // namespace

void writeFileAtomically(const QString &path, const QByteArray &bytes) {
    QSaveFile file(path);
    // The temporary file is always renamed over the old one, never written in place.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        throw FilesystemError(QStringLiteral("Cannot open file, path = '%1' (%2)").arg(path, file.errorString()));
    }
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw FilesystemError(QStringLiteral("Cannot write file, path = '%1' (%2)").arg(path, reason));
    }
    if (!file.commit()) {
        throw FilesystemError(QStringLiteral("Cannot write file, path = '%1' (%2)").arg(path, file.errorString()));
    }
}

HistoryStore::HistoryStore(std::optional<QString> documentsFolder, QObject *parent)
    : QObject(parent), _documentsFolder(std::move(documentsFolder)) {
    saveTimer.setSingleShot(true);
    connect(&saveTimer, &QTimer::timeout, this, [this]() {
        const TaskList *list = std::exchange(_pendingList, nullptr);
        if (list) _saveSync(*list);
    });
}

QCoro::Task<void> HistoryStore::load(TaskList *tasks, std::function<void(qint64)> onHighestId) {
    try {
        const QString folder = _documentsFolder ? *_documentsFolder : SettingsStore::documentsFolder();
        if (folder.isEmpty()) throw FilesystemError(QStringLiteral("No documents folder"));
        const QDir dir(folder);
        historyFile = dir.filePath(QStringLiteral("download_history.json"));
        torrentHistoryFile = dir.filePath(QStringLiteral("torrent_history.json"));

        if (!QFileInfo::exists(*historyFile)) co_return;
        const Json root = readJsonFile(*historyFile);
        if (root.is_null()) co_return;
        const auto loaded = readRecords<DownloadTask>(root, QStringLiteral("History load error: "));
        tasks->append(loaded);

        qint64 highest = 0;
        for (const auto &task : *tasks) highest = std::max(highest, taskNumber(task->id));
        if (onHighestId) onHighestId(highest);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("HistoryStore.load: "), exceptionText(e));
    }
    co_return;
}

QCoro::Task<void> HistoryStore::loadTorrents(TorrentList *torrents) {
    if (!torrentHistoryFile) co_return;
    try {
        if (!QFileInfo::exists(*torrentHistoryFile)) co_return;
        const Json root = readJsonFile(*torrentHistoryFile);
        if (root.is_null()) co_return;
        torrents->append(readRecords<TorrentInfo>(root, QStringLiteral("Torrent history load error: ")));
    } catch (const std::exception &e) {
        logLine(QStringLiteral("HistoryStore.loadTorrents: "), exceptionText(e));
    }
    co_return;
}

void HistoryStore::save(const TaskList *tasks) {
    saveTimer.stop();
    _pendingList = tasks;
    Clock::startTimer(saveTimer, kSaveDelay);
}

void HistoryStore::flush(const TaskList *tasks) {
    dispose();
    _saveSync(*tasks);
}

void HistoryStore::_saveSync(const TaskList &tasks) {
    if (!historyFile) return;
    try {
        writeFileAtomically(*historyFile, encode(tasks));
    } catch (const std::exception &e) {
        logLine(QStringLiteral("HistoryStore._saveSync: "), exceptionText(e));
    }
}

void HistoryStore::saveTorrents(const TorrentList &torrents) {
    if (!torrentHistoryFile) return;
    try {
        writeFileAtomically(*torrentHistoryFile, encode(torrents));
    } catch (const std::exception &e) {
        logLine(QStringLiteral("HistoryStore.saveTorrents: "), exceptionText(e));
    }
}

void HistoryStore::dispose() {
    saveTimer.stop();
    _pendingList = nullptr;
}

} // namespace zorbel
