/*
 * Checks how tasks are sorted into the filters of the download list: the extension drawn from a
 * task, the filters it passes, the counts by status, and the filtered model on top of the task
 * list model. Tables of small TaskShape values are turned into real DownloadTask objects by make,
 * and each row's name is printed on failure. The last test drives the models step by step, calling
 * sync after every change to the tasks.
 */
#include "app/task_filter.h"

#include <gtest/gtest.h>

#include "app/task_list_model.h"

using namespace zorbel;

namespace {

// A task to build: its status, pause flag, file path, first format's extension (or no formats)
// and title.
struct TaskShape {
    // This default is why rows of the filter table that name no status expect F::Queued.
    DownloadStatus status = DownloadStatus::queued;
    bool isPaused = false;
    std::optional<QString> filePath;
    QString firstExt;
    bool noFormats = false;
    QString title = QStringLiteral("clip");

    // Each of these helpers changes a copy and returns it, so calls can be chained and the shared
    // T stays as it is.
    TaskShape to(DownloadStatus s) const { TaskShape t = *this; t.status = s; return t; }
    TaskShape paused() const { TaskShape t = *this; t.isPaused = true; return t; }
    TaskShape at(const char *path) const { TaskShape t = *this; t.filePath = QString::fromLatin1(path); return t; }
    TaskShape ext(const char *e) const { TaskShape t = *this; t.firstExt = QString::fromLatin1(e); return t; }
    TaskShape bare() const { TaskShape t = *this; t.noFormats = true; return t; }
    TaskShape titled(const char *title) const { TaskShape t = *this; t.title = QString::fromLatin1(title); return t; }
};
const TaskShape T;

// Unless bare() was called, the task gets exactly one format, even when firstExt is empty.
// T.ext("") thus tests a format without an extension, and T.bare() a task without formats.
std::shared_ptr<DownloadTask> make(const TaskShape &s) {
    auto t = std::make_shared<DownloadTask>();
    t->status = s.status;
    t->isPaused = s.isPaused;
    t->filePath = s.filePath;
    t->info.title = s.title;
    if (!s.noFormats) {
        VideoFormat f;
        f.formatId = QStringLiteral("direct");
        f.ext = s.firstExt;
        t->info.formats.append(f);
    }
    return t;
}

struct ExtCase {
    const char *name;
    TaskShape task;
    const char *ext;
};

// The last two title rows fix the order of the steps. In "song.MP3?x=1" the text after the last
// dot is "MP3?x=1", cut at the question mark and lowered to "mp3". In "a.b?c.d" the last dot lies
// in the query, so the result is "d"; cutting the query first would give "b".
TEST(TaskFilter, ExtensionOfTheFileNameThenTheFirstFormatThenTheTitle) {
    const ExtCase cases[] = {
        {"finished file", T.at("/home/u/Downloads/Report.PDF").ext("zip"), "pdf"},
        {"file name without a dot falls through",
         T.at("/home/u/Downloads/clip").ext("mkv"), "mkv"},
        {"dotted folder gives no extension",
         T.at("C:\\Users\\a.b\\Downloads\\clip").bare().titled("clip"), ""},
        {"dotted folder, forward slashes",
         T.at("/home/a.b/clip").bare(), ""},
        {"first format in capitals", T.ext("MP4"), "mp4"},
        {"empty first format, dotted title", T.ext("").titled("notes.TXT"), "txt"},
        {"title with a query", T.bare().titled("song.MP3?x=1"), "mp3"},
        {"title with dots in the query", T.bare().titled("a.b?c.d"), "d"},
        {"nothing", T.bare().titled("clip"), ""},
    };
    for (const ExtCase &c : cases) EXPECT_EQ(extOf(*make(c.task)), QString::fromLatin1(c.ext)) << c.name;
}

struct FilterCase {
    const char *name;
    TaskShape task;
    QList<DLFilter> passes; // besides All
};

// Status and file type are judged independently, so a task may pass one filter of each kind. The
// pause flag outweighs the status: a downloading task with the flag set passes Incomplete and no
// longer Downloading.
TEST(TaskFilter, EachFilterPassesItsTasks) {
    using F = DLFilter;
    using S = DownloadStatus;
    const FilterCase cases[] = {
        {"downloading", T.to(S::downloading), {F::Downloading}},
        {"downloading, paused by the user", T.to(S::downloading).paused(), {F::Incomplete}},
        {"merging counts nowhere but all", T.to(S::merging), {}},
        {"queued", T.to(S::queued), {F::Queued}},
        {"scheduled passes queued", T.to(S::scheduled), {F::Queued}},
        {"paused status", T.to(S::paused), {F::Incomplete}},
        {"completed", T.to(S::completed), {F::Completed}},
        {"error", T.to(S::error), {F::Failed}},
        {"cancelled", T.to(S::cancelled), {F::Failed}},
        {"video in capitals, any status", T.to(S::completed).ext("MP4"), {F::Completed, F::Video}},
        {"song.MP3?x=1", T.bare().titled("song.MP3?x=1"), {F::Queued, F::Audio}},
        {"apk", T.at("/d/app.apk"), {F::Queued, F::Apps}},
        {"epub", T.ext("epub"), {F::Queued, F::Documents}},
        {"7z", T.ext("7z"), {F::Queued, F::Archives}},
        {"ts is a video", T.ext("ts"), {F::Queued, F::Video}},
        {"weba is audio", T.ext("weba"), {F::Queued, F::Audio}},
        {"dotted folder matches no type",
         T.at("C:\\Users\\a.b\\Downloads\\clip").bare(), {F::Queued}},
    };
    // F::All is left out because every task must pass it, which is checked on its own. A filter
    // missing from this list would go untested.
    const QList<DLFilter> all = {F::Downloading, F::Queued, F::Incomplete, F::Completed, F::Failed,
                                 F::Video, F::Audio, F::Apps, F::Documents, F::Archives};
    for (const FilterCase &c : cases) {
        const auto task = make(c.task);
        EXPECT_TRUE(matchesFilter(*task, F::All)) << c.name;
        // Comparing the two booleans catches both mistakes: a filter that refuses its task and one
        // that lets a foreign task through.
        for (DLFilter f : all)
            EXPECT_EQ(matchesFilter(*task, f), c.passes.contains(f)) << c.name << " filter " << int(f);
    }
}

TEST(TaskFilter, StatusCountsLeaveScheduledAndMergingWhereTheyBelong) {
    using S = DownloadStatus;
    const QList<std::shared_ptr<DownloadTask>> tasks = {
        make(T.to(S::downloading)), make(T.to(S::merging)),
        make(T.to(S::downloading).paused()), make(T.to(S::paused)),
        make(T.to(S::queued)), make(T.to(S::scheduled)),
        make(T.to(S::completed)), make(T.to(S::error)),
    };
    // The groups do not add up to the total: scheduled and error appear only in total, while the
    // paused status is counted twice, so 3 + 1 + 2 + 1 gives 7 for 8 tasks. Scheduled is not in
    // queued here, although the Queued filter passes it.
    const StatusCounts c = statusCounts(tasks);
    // A task with the status paused and no pause flag counts as running and as paused.
    EXPECT_EQ(c, (StatusCounts{.total = 8, .active = 3, .queued = 1, .paused = 2, .completed = 1}));
    EXPECT_EQ(statusCounts({}), StatusCounts{});
}

TEST(TaskFilter, TheModelFollowsStatusChangesAndTheChosenFilter) {
    using S = DownloadStatus;
    QList<std::shared_ptr<DownloadTask>> tasks = {make(T.to(S::downloading).titled("a")),
                                                  make(T.to(S::completed).titled("b"))};
    tasks[0]->id = QStringLiteral("task_2");
    tasks[1]->id = QStringLiteral("task_1");
    TaskListModel rows;
    // The model keeps the address of the list, so tasks must outlive rows; declaring it first
    // ensures that.
    rows.setSource(&tasks);
    rows.sync();
    TaskFilterModel filtered;
    filtered.setTasks(&rows);
    EXPECT_EQ(filtered.count(), 2);

    // Connected after setTasks, so the signals of the first filling are not counted.
    int countSignals = 0;
    QObject::connect(&filtered, &TaskFilterModel::countChanged, [&] { ++countSignals; });
    filtered.setFilter(DLFilter::Completed);
    ASSERT_EQ(filtered.count(), 1);
    EXPECT_EQ(filtered.get(0).value(QStringLiteral("id")).toString(), QStringLiteral("task_1"));

    // The running task completes: its row joins, in the queue's order.
    tasks[0]->status = S::completed;
    // Writing to a task's field notifies nobody; sync is what carries the new status to rows and
    // on to the filter.
    rows.sync();
    ASSERT_EQ(filtered.count(), 2);
    EXPECT_EQ(filtered.get(0).value(QStringLiteral("id")).toString(), QStringLiteral("task_2"));

    // Every task gone: the filter stays as chosen.
    tasks.clear();
    rows.sync();
    EXPECT_EQ(filtered.count(), 0);
    EXPECT_EQ(filtered.filter(), DLFilter::Completed);
    // The count went from 2 to 1, to 2 and to 0, which makes three changes; extra signals in
    // between are allowed.
    EXPECT_GE(countSignals, 3);
}

} // namespace
