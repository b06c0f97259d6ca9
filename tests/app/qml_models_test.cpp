/*
 * Checks that changes in the provider reach QML as small list-model signals instead of resets, so
 * that views can keep their rows. The fixture puts a ProviderQml over the provider, and a ModelLog
 * counts what the task model signals. Most tests edit a task or torrent directly, call
 * notifyListeners() to make the models compare and signal, then read the log and the row's values.
 * Adding or removing a task needs no such call. The last test also calls the naming rule directly
 * on copies of a task.
 */
#include "app/provider_qml.h"

#include <QFileInfo>
#include <gtest/gtest.h>

#include "app/task_list_model.h"
#include "providers/provider_stand_ins.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

// What a list model told its views.
struct ModelLog {
    // Insertions, removals and changes are counted in rows, not signals: one insert of rows 2 to 4
    // adds 3. Resets are counted per signal.
    int inserted = 0, removed = 0, resets = 0, changedRows = 0;
    // An insert records only its first row, while a change records each row in its range.
    QList<int> insertedAt, changedAt;

    // The connections capture this log's address. Assigning a fresh value to the log therefore
    // clears the counts and keeps the connections, but the log must not move while the model can
    // still signal.
    void watch(QAbstractItemModel *model) {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, [this](const QModelIndex &, int first, int last) {
            inserted += last - first + 1;
            insertedAt << first;
        });
        QObject::connect(model, &QAbstractItemModel::rowsRemoved,
                         [this](const QModelIndex &, int first, int last) { removed += last - first + 1; });
        QObject::connect(model, &QAbstractItemModel::modelReset, [this] { ++resets; });
        QObject::connect(model, &QAbstractItemModel::dataChanged, [this](const QModelIndex &a, const QModelIndex &b) {
            // Both ends of the range are inclusive, hence the added one: rows 1 to 3 count as 3.
            changedRows += b.row() - a.row() + 1;
            for (int r = a.row(); r <= b.row(); ++r) changedAt << r;
        });
    }
};

class QmlModelsTest : public ProviderFixture {
protected:
    void SetUp() override {
        // The base class goes first because the ProviderQml below is built on its provider.
        ProviderFixture::SetUp();
        qml = std::make_unique<ProviderQml>(provider.get());
        log.watch(qml->tasks());
        QObject::connect(qml.get(), &ProviderQml::changed, [this] { ++notified; });
    }
    void TearDown() override {
        // The ProviderQml holds a plain pointer to the provider, so it goes before the base class
        // tears down.
        qml.reset();
        ProviderFixture::TearDown();
    }
    QString roleOf(int row, const char *role) const { return qml->tasks()->get(row).value(q(role)).toString(); }

    std::unique_ptr<ProviderQml> qml;
    ModelLog log;
    int notified = 0;
};

TEST_F(QmlModelsTest, ANewTaskIsARowInsertAtTheTop) {
    addTask("a.zip");
    addTask("b.zip");
    EXPECT_EQ(log.inserted, 2);
    // The second insert is at row 0 again, which pushes "a.zip" down to row 1.
    EXPECT_EQ(log.insertedAt, (QList<int>{0, 0})) << "newest first";
    EXPECT_EQ(log.resets, 0);
    ASSERT_EQ(qml->tasks()->count(), 2);
    EXPECT_EQ(roleOf(0, "title"), q("b.zip"));
    EXPECT_EQ(roleOf(1, "title"), q("a.zip"));
    EXPECT_EQ(qml->revision(), notified) << "one revision per notification";
    EXPECT_GE(notified, 2);
}

TEST_F(QmlModelsTest, ProgressIsADataChangeOfThatRowOnly) {
    addTask("a.zip");
    const auto b = addTask("b.zip");
    log = {}; // the counts start again; the model stays watched
    // Writing to the shared task signals nothing by itself; the model notices at the next
    // notification.
    b->progress = 42.5;
    b->speed = q("1.5 MB/s");
    provider->notifyListeners();
    EXPECT_EQ(log.changedAt, (QList<int>{0}));
    EXPECT_EQ(log.inserted + log.removed + log.resets, 0);
    EXPECT_DOUBLE_EQ(qml->tasks()->get(0).value(q("progress")).toDouble(), 42.5);
    EXPECT_EQ(roleOf(0, "speed"), q("1.5 MB/s"));

    provider->notifyListeners();
    // The list still holds the single entry from the first notification, as the log was not
    // cleared in between.
    EXPECT_EQ(log.changedAt, (QList<int>{0})) << "a notification without a change changes no row";
}

TEST_F(QmlModelsTest, RemovedTaskIsARowRemoval) {
    const auto a = addTask("a.zip");
    addTask("b.zip");
    addTask("c.zip");
    log = {}; // the counts start again; the model stays watched
    // The rows are c, b, a, so the oldest task leaves from row 2 and "b.zip" stays at row 1.
    provider->removeTask(a->id);
    EXPECT_EQ(log.removed, 1);
    EXPECT_EQ(log.resets, 0);
    ASSERT_EQ(qml->tasks()->count(), 2);
    EXPECT_EQ(qml->tasks()->indexOf(a->id), -1);
    EXPECT_EQ(roleOf(1, "title"), q("b.zip"));
}

TEST_F(QmlModelsTest, TorrentsFollowTheirListInPlace) {
    ModelLog torrents;
    // The fixture's own log watches only the tasks, so the torrents need a second one.
    torrents.watch(qml->torrents());
    auto t = std::make_shared<TorrentInfo>(TorrentInfo::Required{
        .id = q("0123456789abcdef0123456789abcdef01234567"), .name = q("linux.iso"), .totalSize = 2048,
        .files = {}, .trackers = {}, .status = TorrentStatus::downloading, .outputDir = downloadDir()});
    provider->torrents.append(t);
    provider->notifyListeners();
    EXPECT_EQ(torrents.inserted, 1);
    // The provider's list shares this object, so edits made through t show up at the next
    // notification.
    t->progress = 10;
    t->peers = 3;
    provider->notifyListeners();
    EXPECT_EQ(torrents.changedAt, (QList<int>{0}));
    EXPECT_EQ(qml->torrents()->get(0).value(q("peers")).toInt(), 3);
    EXPECT_EQ(torrents.resets, 0);
}

TEST_F(QmlModelsTest, StateReadsAsQmlValues) {
    // An invalid QVariant reaches QML as undefined.
    EXPECT_FALSE(qml->fetchError().isValid()) << "none is undefined";
    inside(*provider).setFetchError(q("Unsupported URL"));
    inside(*provider).setPendingExtension(PendingExtension{q("Chrome"), q("abc")});
    provider->notifyListeners();
    EXPECT_EQ(qml->fetchError().toString(), q("Unsupported URL"));
    EXPECT_EQ(qml->pendingExtension().toMap().value(q("id")).toString(), q("abc"));
    EXPECT_EQ(qml->settings().value(q("maxConcurrent")).toInt(), 3);
    inside(*provider).setTabRequest(1);
    // Reading the request also clears it, so the second call finds none.
    EXPECT_EQ(qml->consumeTabRequest().toInt(), 1);
    EXPECT_FALSE(qml->consumeTabRequest().isValid()) << "a one-shot";
}

} // namespace

// A row names the file its task saves: two downloads of one name tell their files apart, and a
// renamed file shows its new name; before there is a file the title stands.
TEST_F(QmlModelsTest, ARowShowsTheNameOfTheFileItSaves) {
    // Both tasks have the same title, so only their reserved paths can tell them apart.
    auto first = addTask("sixteen", "bin");
    auto second = addTask("sixteen", "bin");
    ASSERT_TRUE(first->outputPath && second->outputPath);
    // The output path is already reserved at this point, but a queued task still shows its title.
    EXPECT_EQ(roleOf(0, "shownName"), q("sixteen")) << "queued: no file yet";
    for (const auto &task : {first, second}) {
        task->status = DownloadStatus::downloading;
        task->progress = 10;
    }
    provider->notifyListeners();
    // The newest task is on top, so the first one sits in row 1.
    EXPECT_EQ(roleOf(1, "shownName"), QFileInfo(*first->outputPath).fileName());
    EXPECT_EQ(roleOf(0, "shownName"), QFileInfo(*second->outputPath).fileName());
    EXPECT_NE(roleOf(0, "shownName"), roleOf(1, "shownName")) << "two files of one title";

    // A finished file's path wins over the reserved one. A YouTube path without an extension is
    // passed over for the title, and a queued task shows its title even with a reserved path and a
    // custom name.
    struct Case {
        const char *tag;
        std::optional<QString> filePath, outputPath, customName;
        DownloadType type;
        QString shown;
        DownloadStatus status = DownloadStatus::downloading;
    };
    const Case cases[] = {
        {"finished file", q("/d/Other/renamed big.bin"), q("/d/sixteen.bin"), q("renamed big"), DownloadType::http, q("renamed big.bin")},
        {"reserved plain file", std::nullopt, q("/d/sixteen (1).bin"), std::nullopt, DownloadType::http, q("sixteen (1).bin")},
        {"YouTube without its extension yet", std::nullopt, q("/d/Talk"), std::nullopt, DownloadType::youtube, q("Talk title")},
        {"queued, a name of the user's", std::nullopt, q("/d/mine.bin"), q("mine"), DownloadType::http, q("Talk title"), DownloadStatus::queued},
        {"no path", std::nullopt, std::nullopt, std::nullopt, DownloadType::http, q("Talk title")},
    };
    for (const Case &c : cases) {
        // Each case works on its own copy, so no value leaks into the next case or the listed
        // task.
        DownloadTask task = *first;
        task.info.title = q("Talk title");
        task.filePath = c.filePath;
        task.outputPath = c.outputPath;
        task.customName = c.customName;
        task.type = c.type;
        task.status = c.status;
        // Progress is kept in step with the status: a queued task has none, the others are at 10.
        task.progress = c.status == DownloadStatus::queued ? 0 : 10;
        EXPECT_EQ(TaskListModel::shownName(task), c.shown) << c.tag;
    }
}
