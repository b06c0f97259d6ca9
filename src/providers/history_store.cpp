/*
 * Keeps the download and torrent lists on disk as JSON arrays and reads them back. load() has to
 * run first: it settles both file paths, and without them nothing is read or written. Task changes
 * go through a timer that gathers them into one write, while flush() and saveTorrents() write at
 * once. Both lists end in write(), which uses what loading left in the Unread structs to carry
 * over data that could not be read. Read and write failures are caught and logged here.
 */
#include "providers/history_store.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/clock.h"
#include "core/file_io.h"
#include "core/file_names.h"
#include "core/json.h"
#include "core/app_error.h"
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
    // readAll() returns just the bytes it got, so a read that broke off shows only in error();
    // without this test a partial read would be parsed as if it were the whole file.
    if (file.error() != QFileDevice::NoError) {
        throw FilesystemError(QStringLiteral("Cannot read file, path = '%1' (%2)").arg(path, file.errorString()));
    }
    return json::parse(bytes);
}

// The number after the first "task_" of an id; 0 when the rest is no decimal integer.
qint64 taskNumber(QString id) {
    const int at = id.indexOf(QLatin1String("task_"));
    // "task_42" becomes "42" and gives 42. An id without the prefix is parsed as it stands, and
    // "task_4b" gives 0.
    if (at >= 0) id.remove(at, 5);
    bool ok = false;
    const qint64 n = id.toLongLong(&ok, 10);
    return ok ? n : 0;
}

// Each element through fromJson; a failing element is skipped with its log line and kept, as it
// was read, in *unread.
template <typename Record>
QList<std::shared_ptr<Record>> readRecords(const Json &root, const QString &elementLog, QList<Json> *unread) {
    if (!root.is_array()) throw JsonTypeError(QStringLiteral("the history is not a JSON array"));
    QList<std::shared_ptr<Record>> records;
    for (const Json &element : root) {
        // The try sits inside the loop so that a bad element costs only itself: of five elements
        // with the third broken, four are returned and one goes to *unread.
        try {
            if (!element.is_object()) throw JsonTypeError(QStringLiteral("the record is not a JSON object"));
            records.append(std::make_shared<Record>(Record::fromJson(element)));
        } catch (const std::exception &e) {
            logLine(elementLog, exceptionText(e));
            unread->append(element);
        }
    }
    return records;
}

template <typename List>
Json encode(const List &records) {
    // Starts as an explicit array, so an empty list is still encoded as an array.
    Json array = Json::array();
    for (const auto &record : records) array.push_back(record->toJson());
    return array;
}

} // namespace

HistoryStore::HistoryStore(std::optional<QString> documentsFolder, QObject *parent)
    : QObject(parent), _documentsFolder(std::move(documentsFolder)) {
    saveTimer.setSingleShot(true);
    connect(&saveTimer, &ClockTimer::timeout, this, [this]() {
        // The pointer is cleared before the write, so the store counts nothing as pending from
        // here on. The list is encoded only now and so includes changes made during the wait; it
        // must still exist when the timer fires.
        const TaskList *list = std::exchange(_pendingList, nullptr);
        if (list) _saveSync(*list);
    });
}

QCoro::Task<void> HistoryStore::load(TaskList *tasks, std::function<void(qint64)> onHighestId) {
    try {
        const QString folder = _documentsFolder ? *_documentsFolder : SettingsStore::documentsFolder();
        if (folder.isEmpty()) throw FilesystemError(QStringLiteral("No documents folder"));
        const QDir dir(folder);
        // Both paths are set before either file is looked for, so a first start without a history
        // can still save, and an unreadable task file does not keep loadTorrents() from reading
        // its own.
        historyFile = dir.filePath(QStringLiteral("download_history.json"));
        torrentHistoryFile = dir.filePath(QStringLiteral("torrent_history.json"));

        if (!QFileInfo::exists(*historyFile)) co_return;
        Json root;
        try {
            root = readJsonFile(*historyFile);
            // A JSON null passes and is taken below as nothing stored; an object, a number or a
            // string makes the whole file count as unreadable.
            if (!root.is_null() && !root.is_array()) throw JsonTypeError(QStringLiteral("the history is not a JSON array"));
        } catch (const std::exception &e) {
            // Set before the callback and the rethrow, so that the next write moves the file aside
            // instead of replacing it. The outer catch logs the error, and the list stays as it
            // was.
            _unreadTasks.wholeFile = true;
            if (onLoadFailed) onLoadFailed(QDir::toNativeSeparators(*historyFile), exceptionText(e));
            throw;
        }
        if (root.is_null()) co_return;
        const auto loaded = readRecords<DownloadTask>(root, QStringLiteral("History load error: "), &_unreadTasks.records);
        tasks->append(loaded);

        qint64 highest = 0;
        // Goes over the whole list, not just the loaded records. With task_3, task_17 and an id
        // that is no number the result is 17; a counter raised to that gives out task_18 next, so
        // no id in the list is repeated.
        for (const auto &task : *tasks) highest = std::max(highest, taskNumber(task->id));
        if (onHighestId) onHighestId(highest);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("HistoryStore.load: "), exceptionText(e));
    }
    co_return;
}

QCoro::Task<void> HistoryStore::loadTorrents(TorrentList *torrents) {
    // The path is unset when load() has not run or found no documents folder.
    if (!torrentHistoryFile) co_return;
    try {
        if (!QFileInfo::exists(*torrentHistoryFile)) co_return;
        Json root;
        try {
            root = readJsonFile(*torrentHistoryFile);
            if (!root.is_null() && !root.is_array()) throw JsonTypeError(QStringLiteral("the history is not a JSON array"));
        } catch (const std::exception &e) {
            _unreadTorrents.wholeFile = true;
            if (onLoadFailed) onLoadFailed(QDir::toNativeSeparators(*torrentHistoryFile), exceptionText(e));
            throw;
        }
        if (root.is_null()) co_return;
        torrents->append(readRecords<TorrentInfo>(root, QStringLiteral("Torrent history load error: "), &_unreadTorrents.records));
    } catch (const std::exception &e) {
        logLine(QStringLiteral("HistoryStore.loadTorrents: "), exceptionText(e));
    }
    co_return;
}

void HistoryStore::save(const TaskList *tasks) {
    // Each call restarts the wait: calls at 0, 500 and 1000 ms lead to a single write at 1800 ms.
    saveTimer.stop();
    _pendingList = tasks;
    saveTimer.start(kSaveDelay);
}

void HistoryStore::flush(const TaskList *tasks) {
    // The pending write is dropped first, or the timer would write the same list a second time.
    dispose();
    _saveSync(*tasks);
}

bool HistoryStore::setAside(const QString &path, Unread &unread) {
    if (!unread.wholeFile) return true;
    // exists() follows links and reports a dangling one as missing, hence the extra isSymLink()
    // test, here and for the copy's name below. With nothing at the path there is nothing to keep.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        unread.wholeFile = false;
        return true;
    }
    const QFileInfo info(path);
    const QString stamp = Clock::now().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString copy;
    // The stamp counts whole seconds, so two files set aside within one second would want the same
    // name. The first try has no number; after that come "-1", "-2" and so on until a name is
    // free.
    for (int n = 0;; ++n) {
        copy = info.dir().filePath(info.completeBaseName() + QStringLiteral(".unreadable-") + stamp +
                                   (n ? QStringLiteral("-%1").arg(n) : QString()) + QLatin1Char('.') + info.suffix());
        if (!QFileInfo::exists(copy) && !QFileInfo(copy).isSymLink()) break;
    }
    // On failure wholeFile stays true, so this file remains unwritten and the next write tries the
    // move again.
    if (!file_names::renameNoReplace(path, copy)) {
        logLine(QStringLiteral("HistoryStore: "), QStringLiteral("the unreadable history %1 could not be moved aside; it is not written").arg(path));
        return false;
    }
    unread.wholeFile = false;
    logLine(QStringLiteral("HistoryStore: "), QStringLiteral("the unreadable history %1 is kept as %2").arg(path, copy));
    return true;
}

void HistoryStore::write(const QString &path, Unread &unread, Json array, const char *logPrefix) {
    try {
        // Must come before the replacement below, which would otherwise put the new list over the
        // unreadable file.
        if (!setAside(path, unread)) return;
        // The array is this call's own copy, so unread.records stays as loaded and joins each
        // write anew. Unreadable records move to the end: A, bad, B is written back as A, B, bad.
        for (const Json &record : unread.records) array.push_back(record);
        file_io::replaceFile(path, json::dump(array));
        unread.failing = false;
    } catch (const std::exception &e) {
        logLine(QString::fromLatin1(logPrefix), exceptionText(e));
        const auto *filesystem = dynamic_cast<const FilesystemError *>(&e);
        // A finished download the list forgets would be fetched again at the next start: the user
        // is told, once for each run of failures.
        if (!std::exchange(unread.failing, true) && onSaveFailed)
            onSaveFailed(QDir::toNativeSeparators(QFileInfo(path).absolutePath()), filesystem ? filesystem->reason() : exceptionText(e));
    }
}

void HistoryStore::_saveSync(const TaskList &tasks) {
    if (!historyFile) return;
    write(*historyFile, _unreadTasks, encode(tasks), "HistoryStore._saveSync: ");
}

void HistoryStore::saveTorrents(const TorrentList &torrents) {
    if (!torrentHistoryFile) return;
    write(*torrentHistoryFile, _unreadTorrents, encode(torrents), "HistoryStore.saveTorrents: ");
}

void HistoryStore::dispose() {
    saveTimer.stop();
    // Cleared together with the timer, so the store holds no pointer to a list that may be
    // destroyed after this call.
    _pendingList = nullptr;
}

} // namespace zorbel
