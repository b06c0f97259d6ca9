/*
 * Runs the history store against real files in a temporary folder and checks what it loads, when
 * it writes and what it does with content it cannot read. The fixture points the store at that
 * folder and captures Qt's log lines, so a test can compare the file, the in-memory list and the
 * log. A load has to come before a write, since the store writes nothing until it has loaded.
 * Timing tests drive a manual clock, while the others call flush, which writes at once. The later
 * tests cover unreadable data being kept, and failures being passed to the load and save
 * callbacks.
 */
#include "providers/history_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "support/event_loop.h"
#include "support/virtual_time.h"
#include "support/small_disk.h"

using namespace zorbel;
using namespace std::chrono_literals;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

// Log lines of the code under test.
QStringList gLog;
// Qt takes a plain function pointer as its handler, so the lines go to a global list rather than a
// fixture field.
void captureLog(QtMsgType, const QMessageLogContext &, const QString &text) { gLog << text; }

// A file that cannot be opened reads as empty bytes, just like an empty file, so tests for which
// the difference matters check QFile::exists as well.
QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ASSERT needs a void function and leaves only this helper when it fails; the calling test
// carries on with the failure recorded.
void writeAll(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The extra text lands between the status value and the closing brace, so it has to begin with a
// comma, as in ,"priority":5.0. Without extra text the record is one the store accepts.
QByteArray storedTask(const char *id, const char *extra = "") {
    return QByteArray(R"({"id":")") + id +
           R"(","url":"https://example.com/f","info":{"id":"1","title":"f","formats":[]},"status":"completed")" + extra +
           "}";
}

// The title also ends the URL. Only the id and title vary, so tests can tell tasks apart by
// either.
std::shared_ptr<DownloadTask> makeTask(const char *id, const char *title = "file") {
    return std::make_shared<DownloadTask>(DownloadTask::Required{
        .id = q(id),
        .url = q("https://example.com/") + q(title),
        .info = VideoInfo::forDirectDownload(q(title), 100, q("https://example.com/") + q(title)),
        .formatSelector = q("direct"),
        .qualityLabel = q("Direct download"),
        .isAudioOnly = false,
        .outputDir = q("/d"),
        .type = DownloadType::http,
        .status = DownloadStatus::completed,
        .priority = 5,
        .scheduledAt = std::nullopt,
        .isPlaylist = false,
        .customName = std::nullopt,
    });
}

// The store is built without a folder and gets one in SetUp, once the temporary folder is known to
// exist. The highest field stays empty unless a load reports a task number.
class HistoryStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    HistoryStore store{std::nullopt};
    TaskList tasks;
    std::optional<qint64> highest;
    QtMessageHandler previous = nullptr;

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        store.setDocumentsFolder(dir.path());
        // The log list outlives each test, so lines left by the previous one would upset the exact
        // counts checked here.
        gLog.clear();
        previous = qInstallMessageHandler(captureLog);
    }
    void TearDown() override {
        // The message handler is process-wide, so the earlier one is put back before the next
        // test.
        qInstallMessageHandler(previous);
        Clock::reset();
    }

    QString historyPath() const { return dir.filePath(q("download_history.json")); }
    QString torrentPath() const { return dir.filePath(q("torrent_history.json")); }

    // The load is a coroutine; runSync drives it to its end, so the list and highest are filled by
    // the time this returns.
    void load() {
        test::runSync(store.load(&tasks, [this](qint64 n) { highest = n; }));
    }
};

} // namespace

// A missing file is a normal first start: no log line and no task number, yet the load counts as
// done and the flush that follows creates the file.
TEST_F(HistoryStoreTest, MissingFileLoadsNothingButLaterWritesWork) {
    load();
    EXPECT_TRUE(tasks.isEmpty());
    EXPECT_FALSE(highest.has_value());
    EXPECT_TRUE(gLog.isEmpty());
    tasks << makeTask("task_1");
    store.flush(&tasks);
    EXPECT_TRUE(QFile::exists(historyPath()));
}

// Before a load the list in memory lacks whatever the file holds, so writing it could lose
// history. Both the flush and the direct write must hold back.
TEST_F(HistoryStoreTest, WritesBeforeLoadDoNothing) {
    tasks << makeTask("task_1");
    store.flush(&tasks);
    store._saveSync(tasks);
    EXPECT_FALSE(QFile::exists(historyPath()));
}

TEST_F(HistoryStoreTest, BadRecordsAreSkippedWithTheirLogLineAndTheOthersLoad) {
    writeAll(historyPath(), "[" + storedTask("task_3") + R"(,{"id":5,"url":"u","info":{}},42,)" +
                                storedTask("task_4", R"(,"priority":5.0)") + "," + storedTask("task_2") + "]");
    load();
    ASSERT_EQ(tasks.size(), 2);
    EXPECT_EQ(tasks[0]->id, q("task_3"));
    EXPECT_EQ(tasks[1]->id, q("task_2"));
    ASSERT_EQ(gLog.size(), 3);
    for (const QString &line : gLog) EXPECT_TRUE(line.startsWith(q("History load error: "))) << line.toStdString();
    EXPECT_EQ(highest, 3);
}

// Numbers are compared as numbers, so 12 beats 3, and task_x loads without giving one. The next
// task created is therefore task_13, which cannot clash with a loaded id.
TEST_F(HistoryStoreTest, HighestTaskNumber) {
    writeAll(historyPath(), "[" + storedTask("task_3") + "," + storedTask("task_12") + "," + storedTask("task_x") + "]");
    QueueManager queue;
    test::runSync(store.load(&queue.tasks, [&queue](qint64 n) { queue.updateTaskCounter(n); }));
    EXPECT_EQ(queue.tasks.size(), 3);
    queue.createTask({.url = q("u"), .info = VideoInfo{}, .formatSelector = q("direct"), .qualityLabel = q("l"),
                      .outputDir = q("/d")});
    EXPECT_EQ(queue.tasks.front()->id, q("task_13"));
}

// A root of null counts as an empty history and is silent; an object, cut-off JSON and an empty
// file each give one log line. The same store loads each case, so log, list and number are reset
// every round.
TEST_F(HistoryStoreTest, UnreadableRootsLoadNothing) {
    struct Case {
        const char *content;
        bool logged;
    } cases[] = {{"null", false}, {R"({"id":"task_1"})", true}, {"[1, 2", true}, {"", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        gLog.clear();
        tasks.clear();
        highest.reset();
        writeAll(historyPath(), c.content);
        load();
        EXPECT_TRUE(tasks.isEmpty());
        EXPECT_FALSE(highest.has_value());
        if (c.logged) {
            ASSERT_EQ(gLog.size(), 1);
            EXPECT_TRUE(gLog[0].startsWith(q("HistoryStore.load: "))) << gLog[0].toStdString();
        } else {
            EXPECT_TRUE(gLog.isEmpty());
        }
    }
}

TEST_F(HistoryStoreTest, WritesCompactUtf8InListOrderAndReadsItBack) {
    load();
    tasks << makeTask("task_2", "café ☕ \"quoted\"") << makeTask("task_1");
    store.flush(&tasks);
    const QByteArray bytes = readAll(historyPath());
    // The expected bytes are built from the tasks' own JSON in list order, so a changed order or
    // added spacing would fail the comparison.
    Json expected = Json::array();
    for (const auto &t : tasks) expected.push_back(t->toJson());
    EXPECT_EQ(bytes, json::dump(expected));
    EXPECT_TRUE(bytes.contains("café ☕ \\\"quoted\\\"")); // non-ASCII as it is, only the quote escaped
    EXPECT_FALSE(bytes.contains('\n'));

    TaskList again;
    HistoryStore reader(dir.path());
    test::runSync(reader.load(&again, [](qint64) {}));
    ASSERT_EQ(again.size(), 2);
    EXPECT_EQ(again[0]->info.title, q("café ☕ \"quoted\""));
    EXPECT_EQ(again[1]->id, q("task_1"));
}

TEST_F(HistoryStoreTest, SavesWithin800msGiveOneWrite800msAfterTheLast) {
    // The test moves the clock itself.
    test::VirtualTime time(test::VirtualTime::Manual);
    load();
    tasks << makeTask("task_1");
    store.save(&tasks);
    Clock::advance(400ms);
    tasks.prepend(makeTask("task_2"));
    store.save(&tasks);
    Clock::advance(400ms);
    tasks.prepend(makeTask("task_3"));
    store.save(&tasks);
    const qint64 third = Clock::monotonicMs();
    // The saves came at 0, 400 and 800 ms, and this moves the clock to 1599 ms. Timers left from
    // the first two saves would have fired at 800 and 1200 ms.
    Clock::advance(799ms);
    EXPECT_FALSE(QFile::exists(historyPath())) << "written before 800 ms after the last save";

    Clock::advance(1ms); // the write is made when its timer fires
    ASSERT_TRUE(QFile::exists(historyPath()));
    EXPECT_EQ(Clock::monotonicMs() - third, 800);
    // The list as it was at the moment of the write.
    EXPECT_EQ(json::parse(readAll(historyPath())).size(), 3u);

    // Only one write: nothing comes back after the file is removed.
    QFile::remove(historyPath());
    // Longer than the 800 ms delay, so a leftover timer would fire and create the file again.
    Clock::advance(1500ms);
    EXPECT_FALSE(QFile::exists(historyPath()));
}

TEST_F(HistoryStoreTest, FlushWritesAtOnceAndCancelsThePendingWrite) {
    test::VirtualTime time(test::VirtualTime::Manual);
    load();
    tasks << makeTask("task_1");
    store.save(&tasks);
    EXPECT_TRUE(store.hasPendingSave());
    store.flush(&tasks);
    EXPECT_TRUE(QFile::exists(historyPath()));
    EXPECT_FALSE(store.hasPendingSave());
    QFile::remove(historyPath());
    Clock::advance(2s);
    EXPECT_FALSE(QFile::exists(historyPath()));
}

// Disposing does not write: a change saved less than 800 ms earlier is lost unless a flush comes
// first.
TEST_F(HistoryStoreTest, DisposeDropsThePendingWrite) {
    test::VirtualTime time(test::VirtualTime::Manual);
    load();
    tasks << makeTask("task_1");
    store.save(&tasks);
    store.dispose();
    Clock::advance(2s);
    EXPECT_FALSE(QFile::exists(historyPath()));
}

TEST_F(HistoryStoreTest, AWriteNeverChangesTheOldFileInPlace) {
    load();
    tasks << makeTask("task_1");
    store.flush(&tasks);
    const QByteArray before = readAll(historyPath());

    // A reader that has the old file open keeps reading the whole old history: the new one is
    // written beside it and renamed over it.
    QFile old(historyPath());
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    tasks.prepend(makeTask("task_2"));
    store.flush(&tasks);
    // Had the file been truncated and rewritten in place, this handle would read the two-task list
    // instead.
    EXPECT_EQ(old.readAll(), before);
    EXPECT_EQ(json::parse(readAll(historyPath())).size(), 2u);
    // No temporary file is left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{q("download_history.json")});
}

TEST_F(HistoryStoreTest, AFailedWriteIsLoggedAndKeepsTheOldFile) {
    load();
    tasks << makeTask("task_1");
    store.flush(&tasks);
    const QByteArray before = readAll(historyPath());
    // The target is now a folder: the rename over it fails.
    store.historyFile = dir.filePath(q("blocked"));
    ASSERT_TRUE(QDir(dir.path()).mkdir(q("blocked")));
    tasks.prepend(makeTask("task_2"));
    store.flush(&tasks);
    // The failure ends as one log line; flush itself returns normally to its caller.
    ASSERT_EQ(gLog.size(), 1);
    EXPECT_TRUE(gLog[0].startsWith(q("HistoryStore._saveSync: "))) << gLog[0].toStdString();
    EXPECT_EQ(readAll(historyPath()), before);
}

TEST_F(HistoryStoreTest, TorrentsRoundTripAndSkipBadRecords) {
    load();
    TorrentList torrents;
    test::runSync(store.loadTorrents(&torrents));
    EXPECT_TRUE(torrents.isEmpty());

    auto t = std::make_shared<TorrentInfo>(TorrentInfo::Required{
        .id = q("0123456789abcdef0123456789abcdef01234567"), .name = q("Ubuntu ISO"), .totalSize = 1024,
        .files = {TorrentFile{q("a.iso"), 1024, true}}, .trackers = {q("udp://tracker.example:80")},
        .status = TorrentStatus::paused, .outputDir = q("")});
    torrents << t;
    store.saveTorrents(torrents);
    const Json written = json::parse(readAll(torrentPath()));
    ASSERT_TRUE(written.is_array());
    Json withBad = written;
    // The record has no id, so it must be skipped while the valid one beside it still loads.
    withBad.push_back(Json::parse(R"({"name":"no id"})"));
    writeAll(torrentPath(), json::dump(withBad));

    TorrentList loaded;
    test::runSync(store.loadTorrents(&loaded));
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded[0]->name, q("Ubuntu ISO"));
    EXPECT_EQ(loaded[0]->status, TorrentStatus::paused);
    // The count also covers the first load above, which found no torrent file and must have logged
    // nothing.
    ASSERT_EQ(gLog.size(), 1);
    EXPECT_TRUE(gLog[0].startsWith(q("Torrent history load error: ")));

    gLog.clear();
    // A root that is not an array fails the whole file, which is logged with a different prefix
    // from a single bad record.
    writeAll(torrentPath(), "{}");
    loaded.clear();
    test::runSync(store.loadTorrents(&loaded));
    EXPECT_TRUE(loaded.isEmpty());
    ASSERT_EQ(gLog.size(), 1);
    EXPECT_TRUE(gLog[0].startsWith(q("HistoryStore.loadTorrents: ")));
}

// ---- what could not be read is never written over -----------------------------------------

namespace {

// The copy a log line names: "... is kept as <path>".
std::optional<QString> keptCopy(const QStringList &log) {
    for (const QString &line : log) {
        const qsizetype at = line.indexOf(q(" is kept as "));
        // 12 is the length of " is kept as ", so the result is the rest of the line, the path
        // alone.
        if (at >= 0) return line.mid(at + 12);
    }
    return std::nullopt;
}

} // namespace

TEST_F(HistoryStoreTest, AnUnreadableFileIsMovedAsideBeforeItsFirstWrite) {
    struct Case {
        const char *name;
        QByteArray content;
        bool torrents;
    } cases[] = {
        {"no JSON", "{this is not json", false},
        {"no array", R"({"id":"task_1"})", false},
        {"torrents, no JSON", "[1, 2", true},
        {"torrents, no array", "{}", true},
        {"empty", "", false},
        {"cut short", R"([{"id":"task_1","url":"https://example.com/a.zip","inf)", false},
        {"torrents, empty", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts with an empty folder, so the count of two files at its end means the
        // new list and one copy.
        for (const QString &name : QDir(dir.path()).entryList(QDir::Files)) QFile::remove(dir.filePath(name));
        HistoryStore fresh(dir.path());
        QStringList told;
        fresh.onLoadFailed = [&told](const QString &file, const QString &reason) { told << file + u'|' + reason; };
        const QString path = c.torrents ? torrentPath() : historyPath();
        writeAll(path, c.content);
        TaskList loadedTasks;
        TorrentList loadedTorrents;
        test::runSync(fresh.load(&loadedTasks, [](qint64) {}));
        // Both histories are loaded though only one file exists. The missing one must not be
        // reported, which is why exactly one message is expected.
        test::runSync(fresh.loadTorrents(&loadedTorrents));
        EXPECT_EQ(readAll(path), c.content) << "loading leaves the file alone";
        // The list starts empty: the user is told which file could not be read, and why.
        ASSERT_EQ(told.size(), 1);
        EXPECT_TRUE(told[0].startsWith(QDir::toNativeSeparators(path) + u'|')) << told[0].toStdString();
        // More than the path and the bar, so the reason is not empty.
        EXPECT_GT(told[0].size(), path.size() + 1) << "with a reason";
        // Drops the lines logged by the loads, so the copy's path has to come from a line logged
        // while writing.
        gLog.clear();

        if (c.torrents) {
            auto t = std::make_shared<TorrentInfo>(TorrentInfo::Required{
                .id = q("0123456789abcdef0123456789abcdef01234567"), .name = q("new"), .totalSize = 1, .files = {},
                .trackers = {}, .status = TorrentStatus::queued, .outputDir = q("")});
            fresh.saveTorrents({t});
            fresh.saveTorrents({t});
        } else {
            TaskList now{makeTask("task_1")};
            fresh.flush(&now);
            // The first write has already replaced the unreadable file with a good one, so the
            // second must not move anything aside.
            fresh.flush(&now);
        }
        const auto copy = keptCopy(gLog);
        ASSERT_TRUE(copy) << gLog.join(u'\n').toStdString();
        EXPECT_EQ(QFileInfo(*copy).absolutePath(), dir.path());
        EXPECT_EQ(readAll(*copy), c.content) << "the copy holds the file's bytes";
        EXPECT_TRUE(json::parse(readAll(path)).is_array()) << "the new list is written";
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2) << "one copy, made once";
    }
}

TEST_F(HistoryStoreTest, RecordsThatCouldNotBeReadAreWrittenBackAsTheyWere) {
    const QByteArray bad1 = R"({"id":5,"url":"u","info":{}})";
    const QByteArray bad2 = storedTask("task_4", R"(,"priority":5.0)");
    writeAll(historyPath(), "[" + storedTask("task_3") + "," + bad1 + ",42," + bad2 + "]");
    load();
    ASSERT_EQ(tasks.size(), 1);
    tasks.prepend(makeTask("task_9"));
    store.flush(&tasks);

    const Json written = json::parse(readAll(historyPath()));
    // One new task, one loaded task and three unreadable records make five; the unreadable ones
    // follow the list in their original order.
    ASSERT_EQ(written.size(), 5u);
    EXPECT_EQ(written[0]["id"], "task_9");
    EXPECT_EQ(written[1]["id"], "task_3");
    EXPECT_EQ(written[2], Json::parse(bad1.toStdString()));
    EXPECT_EQ(written[3], Json(42));
    // Compared as text, because 5.0 and 5 are equal as numbers and a priority rewritten as 5 would
    // go unnoticed.
    EXPECT_EQ(json::dump(written[4]), json::dump(Json::parse(bad2.toStdString())));
    EXPECT_FALSE(keptCopy(gLog)) << "a readable file is not moved aside";

    // Read again: the same two load, the same three are kept.
    HistoryStore again(dir.path());
    TaskList reloaded;
    test::runSync(again.load(&reloaded, [](qint64) {}));
    EXPECT_EQ(reloaded.size(), 2);
    again.flush(&reloaded);
    // Two tasks and three kept records again: the kept ones neither vanish nor pile up over
    // repeated loads and writes.
    EXPECT_EQ(json::parse(readAll(historyPath())).size(), 5u);
}

// A folder the history cannot be written in: the log line as before, and the failure told once
// with the folder and the system's reason (the program shows it), again only after a write has
// succeeded in between.
TEST_F(HistoryStoreTest, AFailedWriteIsToldOnceWithTheFolderAndTheReason) {
    test::SmallDisk disk(1 << 20);
    ZORBEL_NEEDS_SMALL_DISK(disk);
    QStringList told;
    store.onSaveFailed = [&told](const QString &folder, const QString &reason) { told << folder + u'|' + reason; };
    store.setDocumentsFolder(disk.path());
    load();
    tasks << makeTask("task_1");
    store.flush(&tasks);
    ASSERT_TRUE(told.isEmpty());

    ASSERT_TRUE(disk.setReadOnly());
    tasks << makeTask("task_2");
    store.flush(&tasks);
    // The second failure in a row is not told again, so the list below has one entry for two
    // failed writes.
    store.flush(&tasks);
    EXPECT_EQ(told, QStringList{disk.path() + q("|Read-only file system")});
    EXPECT_FALSE(gLog.filter(q("HistoryStore._saveSync: ")).isEmpty());

    ASSERT_TRUE(disk.setReadOnly(false));
    store.flush(&tasks);
    // Every write holds the whole list, so task_2 reaches the disk now although both earlier
    // attempts failed.
    EXPECT_TRUE(readAll(disk.filePath(q("download_history.json"))).contains("task_2"));
    ASSERT_TRUE(disk.setReadOnly());
    store.flush(&tasks);
    EXPECT_EQ(told.size(), 2) << "a new run of failures is told again";
    ASSERT_TRUE(disk.setReadOnly(false));
}
