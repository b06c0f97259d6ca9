/*
 * Checks QueueManager by itself, without a provider or any download. Each test puts tasks into the
 * list, calls one operation and compares the task's fields, the calls that reached the engines and
 * the order of the callbacks. The processQueue callback is only recorded, so no task starts and a
 * status changes only through the operation under test or the test itself. The last tests cover
 * the figures summed over the list: total speed, finished count and total size.
 */
#include "providers/queue_manager.h"

#include <gtest/gtest.h>

#include "services/transfer_control.h"

using namespace zorbel;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

// Our own seam to the transfer engines: it records every call it gets.
class RecordingEngine : public TransferControl {
public:
    // One text for each call, such as "pause task_1", so a test can compare order and id in a
    // single check.
    QStringList calls;
    void pause(const QString &id) override { calls << q("pause ") + id; }
    void resume(const QString &id) override { calls << q("resume ") + id; }
    void cancel(const QString &id) override { calls << q("cancel ") + id; }
};

// Tells every call to each of its engines, as the runs' seam does.
class BothEngines : public TransferControl {
public:
    // Plain pointers that are not owned; in the fixture they point to its two recording engines.
    QList<TransferControl *> engines;
    void pause(const QString &id) override {
        for (auto *e : engines) e->pause(id);
    }
    void resume(const QString &id) override {
        for (auto *e : engines) e->resume(id);
    }
    void cancel(const QString &id) override {
        for (auto *e : engines) e->cancel(id);
    }
};

// A queue wired to two recording engines and four recording callbacks. Tests compare the events
// list as a whole, so a callback that is missing, extra or out of order fails them.
class QueueManagerTest : public ::testing::Test {
protected:
    QueueManager queue;
    RecordingEngine segmented;
    RecordingEngine hls;
    BothEngines transfers;
    QStringList events; // the callbacks in the order they came

    // The callbacks and the engine pointer are set before a test creates its first task, because
    // createTask already announces itself through them.
    void SetUp() override {
        transfers.engines = {&segmented, &hls};
        queue.transfers = &transfers;
        queue.onChanged = [this] { events << q("changed"); };
        queue.processQueue = [this] { events << q("process"); };
        queue.onSave = [this] { events << q("save"); };
        queue.onTaskAdded = [this] { events << q("added"); };
    }

    // Creates a task and then sets its status directly, without the operations that would normally
    // lead there. New tasks go to the front of the list, so front() is the one just made. The
    // events of the creation are dropped; engine calls are not, so tests that add several tasks
    // clear those themselves.
    std::shared_ptr<DownloadTask> add(DownloadStatus status = DownloadStatus::queued, const char *url = "https://example.com/a.zip") {
        queue.createTask({.url = q(url),
                          .info = VideoInfo::forDirectDownload(q("a.zip"), 10, q(url)),
                          .formatSelector = q("direct"),
                          .qualityLabel = q("Direct download"),
                          .outputDir = q("/tmp/out")});
        auto task = queue.tasks.front();
        task->status = status;
        events.clear();
        return task;
    }

    // The calls of both engines, the segmented one's first. An operation passed on once therefore
    // shows up as two entries.
    QStringList engineCalls() const { return segmented.calls + hls.calls; }
};

} // namespace

TEST_F(QueueManagerTest, CreateTaskNumbersNewestFirstAndAnnounces) {
    for (int i = 0; i < 3; ++i) {
        queue.createTask({.url = q("https://example.com/x"), .info = VideoInfo{}, .formatSelector = q("direct"),
                          .qualityLabel = q("Direct download"), .outputDir = q("/d"),
                          .cookieHeader = q("sid=1"), .refererHeader = q("https://example.com/")});
    }
    // Stops the test here if the count is wrong, since the lines below index into the list.
    ASSERT_EQ(queue.tasks.size(), 3);
    // The ids count up from 1 while the list is newest first, so the third task stands at index 0.
    EXPECT_EQ(queue.tasks[0]->id, q("task_3"));
    EXPECT_EQ(queue.tasks[1]->id, q("task_2"));
    EXPECT_EQ(queue.tasks[2]->id, q("task_1"));
    EXPECT_EQ(queue.taskCounter, 3);
    const auto &t = *queue.tasks[0];
    EXPECT_EQ(t.priority, 5);
    EXPECT_EQ(t.status, DownloadStatus::queued);
    EXPECT_FALSE(t.isPlaylist);
    EXPECT_EQ(t.cookieHeader, q("sid=1"));
    EXPECT_EQ(t.refererHeader, q("https://example.com/"));
    // Added, changed, saved, in this order; the queue is not run.
    EXPECT_EQ(events.mid(0, 3), (QStringList{q("added"), q("changed"), q("save")}));
    // Looks at the events of all three creations, where the line above covers just the first.
    // Running the queue is left to the caller.
    EXPECT_FALSE(events.contains(q("process")));
}

TEST_F(QueueManagerTest, CreateTaskWithTimeIsScheduled) {
    const QDateTime at = QDateTime::currentDateTime().addSecs(3600);
    queue.createTask({.url = q("u"), .info = VideoInfo{}, .formatSelector = q("direct"), .qualityLabel = q("l"),
                      .outputDir = q("/d"), .scheduledAt = at});
    // The presence of a time makes the task scheduled instead of queued.
    EXPECT_EQ(queue.tasks[0]->status, DownloadStatus::scheduled);
    EXPECT_EQ(queue.tasks[0]->scheduledAt, at);
}

TEST_F(QueueManagerTest, CounterRisesPastLoadedIdsAndNeverFalls) {
    // As after loading a list whose highest id is task_7: the next task must become task_8 and not
    // reuse an id.
    queue.updateTaskCounter(7);
    add();
    EXPECT_EQ(queue.tasks[0]->id, q("task_8"));
    // A lower number is ignored. If the counter fell back to 3, new tasks would soon get ids that
    // are already in the list.
    queue.updateTaskCounter(3);
    EXPECT_EQ(queue.taskCounter, 8);
}

TEST_F(QueueManagerTest, PauseOnlyARunningTaskAndWithoutAQueueRun) {
    auto queued = add(DownloadStatus::queued);
    // A queued task has no run to pause: no flag, no callback and no engine call.
    queue.pauseTask(queued->id);
    EXPECT_FALSE(queued->isPaused);
    EXPECT_TRUE(events.isEmpty());
    EXPECT_TRUE(engineCalls().isEmpty());

    auto running = add(DownloadStatus::downloading);
    EXPECT_EQ(queue.activeCount(), 1);
    queue.pauseTask(running->id);
    EXPECT_TRUE(running->isPaused);
    // A pause is a flag beside the status. The task still reads as downloading but no longer
    // counts as active.
    EXPECT_EQ(running->status, DownloadStatus::downloading);
    EXPECT_EQ(queue.activeCount(), 0);
    EXPECT_EQ(events, (QStringList{q("changed"), q("save")})) << "the pause is written with the list";
    // Both engines are told, whichever runs the task.
    EXPECT_EQ(segmented.calls, QStringList{q("pause ") + running->id});
    EXPECT_EQ(hls.calls, QStringList{q("pause ") + running->id});

    events.clear();
    queue.pauseTask(running->id); // already paused
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(QueueManagerTest, ResumeOnlyAPausedTaskAndRunsTheQueue) {
    // Merging counts as running too, so such a task can be paused and resumed like a downloading
    // one.
    auto task = add(DownloadStatus::merging);
    // Not paused yet, so there is nothing to resume and nothing is announced.
    queue.resumeTask(task->id);
    EXPECT_TRUE(events.isEmpty());

    queue.pauseTask(task->id);
    events.clear();
    queue.resumeTask(task->id);
    EXPECT_FALSE(task->isPaused);
    // Unlike a pause, a resume runs the queue, and the list is saved after that run.
    EXPECT_EQ(events, (QStringList{q("changed"), q("process"), q("save")}));
    EXPECT_TRUE(segmented.calls.contains(q("resume ") + task->id));
    EXPECT_TRUE(hls.calls.contains(q("resume ") + task->id));
}

// A task can be cancelled from any status except the two that are already final, completed and
// cancelled. A failed task can still be cancelled.
TEST_F(QueueManagerTest, CancelByStatus) {
    struct Case {
        DownloadStatus from;
        bool cancels;
    } cases[] = {
        {DownloadStatus::queued, true},     {DownloadStatus::scheduled, true}, {DownloadStatus::downloading, true},
        {DownloadStatus::merging, true},    {DownloadStatus::error, true},     {DownloadStatus::completed, false},
        {DownloadStatus::cancelled, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(toString(c.from).toStdString());
        // Tasks of earlier rounds stay in the list; each round works on its own id, so they do not
        // disturb it.
        auto task = add(c.from);
        segmented.calls.clear();
        hls.calls.clear();
        queue.cancelTask(task->id);
        EXPECT_EQ(task->status, c.cancels ? DownloadStatus::cancelled : c.from);
        EXPECT_EQ(events, c.cancels ? (QStringList{q("changed"), q("save")}) : QStringList{});
        // Two calls, one for each engine, even for a task that was only queued or scheduled. A
        // refused cancel reaches neither.
        EXPECT_EQ(engineCalls().size(), c.cancels ? 2 : 0);
    }
}

TEST_F(QueueManagerTest, RemoveCancelsARunningTaskSoItsRunCannotCompleteIt) {
    auto running = add(DownloadStatus::downloading);
    // A second owner, so the task outlives its removal from the list and its status can still be
    // read, as a running download would do.
    auto held = running; // what its run still holds
    queue.removeTask(running->id);
    EXPECT_TRUE(queue.tasks.isEmpty());
    // The removed task is marked cancelled, which is how a run that still holds it can tell that
    // it must not complete it.
    EXPECT_EQ(held->status, DownloadStatus::cancelled);
    EXPECT_EQ(engineCalls(), (QStringList{q("cancel ") + held->id, q("cancel ") + held->id}));
    // One change and one save for the whole removal; the cancel inside it is not announced
    // separately.
    EXPECT_EQ(events, (QStringList{q("changed"), q("save")}));

    auto failed = add(DownloadStatus::error);
    // Empties the calls left by the first removal, so the check below sees just those of the
    // failed task.
    segmented.calls.clear();
    hls.calls.clear();
    queue.removeTask(failed->id);
    EXPECT_TRUE(queue.tasks.isEmpty());
    EXPECT_EQ(failed->status, DownloadStatus::error); // a task that is not running keeps its status
    EXPECT_TRUE(engineCalls().isEmpty());

    events.clear();
    queue.removeTask(q("task_99"));
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(QueueManagerTest, RetryOnlyAFailedOrCancelledTask) {
    auto done = add(DownloadStatus::completed);
    queue.retryTask(done->id);
    EXPECT_EQ(done->status, DownloadStatus::completed);
    EXPECT_TRUE(events.isEmpty());

    auto failed = add(DownloadStatus::error);
    // Leftovers of a failed run. The retry must clear every one of them, or the queued task would
    // show old figures and an old error.
    failed->progress = 40;
    failed->speed = q("1 MB/s");
    failed->eta = q("00:10");
    failed->errorMessage = q("Server returned 500");
    failed->retryCount = 3;
    queue.retryTask(failed->id);
    EXPECT_EQ(failed->status, DownloadStatus::queued);
    EXPECT_EQ(failed->progress, 0);
    EXPECT_TRUE(failed->speed.isEmpty());
    EXPECT_TRUE(failed->eta.isEmpty());
    EXPECT_FALSE(failed->errorMessage.has_value());
    // The count starts again from zero, so the three earlier attempts are not held against the new
    // one.
    EXPECT_EQ(failed->retryCount, 0);
    EXPECT_EQ(events, (QStringList{q("changed"), q("process"), q("save")}));
}

TEST_F(QueueManagerTest, ClearCompletedDropsFinishedFailedAndCancelled) {
    const DownloadStatus all[] = {DownloadStatus::queued,    DownloadStatus::scheduled, DownloadStatus::downloading,
                                  DownloadStatus::merging,   DownloadStatus::completed, DownloadStatus::error,
                                  DownloadStatus::cancelled};
    for (auto s : all) add(s);
    queue.clearCompleted();
    QList<DownloadStatus> left;
    for (const auto &t : queue.tasks) left << t->status;
    // The four statuses that stay, in reverse of the order they were added in, because each new
    // task goes to the front.
    EXPECT_EQ(left, (QList<DownloadStatus>{DownloadStatus::merging, DownloadStatus::downloading,
                                           DownloadStatus::scheduled, DownloadStatus::queued}));
    EXPECT_EQ(events, (QStringList{q("changed"), q("save")}));
    events.clear();
    queue.clearCompleted(); // nothing to drop: still announced and saved
    EXPECT_EQ(events, (QStringList{q("changed"), q("save")}));
}

// A smaller number is a higher priority: increasing goes from 9 to 8 and stops at 1, decreasing
// goes from 1 to 2 and stops at 9. At either end the call changes nothing and announces nothing.
TEST_F(QueueManagerTest, PriorityStaysWithinOneToNine) {
    auto task = add();
    task->priority = 1;
    queue.increasePriority(task->id);
    EXPECT_EQ(task->priority, 1);
    EXPECT_TRUE(events.isEmpty());
    queue.decreasePriority(task->id);
    EXPECT_EQ(task->priority, 2);
    EXPECT_EQ(events, QStringList{q("changed")}); // no save, no queue run
    task->priority = 9;
    queue.decreasePriority(task->id);
    EXPECT_EQ(task->priority, 9);
    queue.increasePriority(task->id);
    EXPECT_EQ(task->priority, 8);
}

TEST_F(QueueManagerTest, OperationsOnAnUnknownIdDoNothing) {
    // A running task in the list, so an operation that fell back to some other task would show up
    // in the events or the engine calls.
    add(DownloadStatus::downloading);
    const QString nobody = q("task_404");
    queue.pauseTask(nobody);
    queue.resumeTask(nobody);
    queue.cancelTask(nobody);
    queue.retryTask(nobody);
    queue.increasePriority(nobody);
    queue.decreasePriority(nobody);
    EXPECT_TRUE(events.isEmpty());
    EXPECT_TRUE(engineCalls().isEmpty());
}

// A progress event's speed on an active task: the task shows its text and the queue sums its number.
TEST_F(QueueManagerTest, TheTotalSpeedOfOneTaskShowsItsEventsSpeed) {
    // The units step by 1024: 2621440 / 1048576 gives 2.5 MB/s and 307200 / 1024 gives 300 KB/s.
    // MB have one decimal, smaller units none, and there is no larger unit, so 1073741824 reads as
    // 1024.0 MB/s.
    const struct {
        std::optional<qint64> bytesPerSecond;
        const char *text;
        const char *total;
    } cases[] = {
        {2621440, "2.5 MB/s", "2.5 MB/s"}, {512, "512 B/s", "512 B/s"},       {std::nullopt, "", ""},
        {1073741824, "1024.0 MB/s", "1024.0 MB/s"}, {307200, "300 KB/s", "300 KB/s"}, {4096, "4 KB/s", "4 KB/s"},
        {0, "0 B/s", ""}, // measured, but no speed to add
    };
    // One task takes all the rows in turn, so the row without a speed also shows that the 512 B/s
    // before it is cleared.
    auto task = add(DownloadStatus::downloading);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        task->takeFigures(DownloadProgress::running(10, 0, 0, c.bytesPerSecond, std::nullopt));
        EXPECT_EQ(task->speed, q(c.text));
        EXPECT_EQ(queue.totalSpeed(), q(c.total));
    }
}

// The sum is of the numbers: a speed text in other digits or another unit counts for what its
// number says, and a text without a number counts for nothing.
TEST_F(QueueManagerTest, TheTotalSpeedComesFromTheNumbersNotTheTexts) {
    auto a = add(DownloadStatus::downloading);
    a->speedBytes = 2621440;
    a->speed = q("٢٫٥ م.ب/ث"); // 2.5 MB/s as an Arabic screen could write it
    auto b = add(DownloadStatus::downloading);
    b->speedBytes = 524288;
    b->speed = q("0.5 MiB/s");
    auto c = add(DownloadStatus::downloading);
    // Its speedBytes is left unset, so the 9 GB/s does not enter the sum: 2621440 + 524288 =
    // 3145728, which is 3.0 MB/s.
    c->speed = q("9 GB/s"); // a text alone: no speed
    EXPECT_EQ(queue.totalSpeed(), q("3.0 MB/s"));
}

TEST_F(QueueManagerTest, Figures) {
    // An empty list has no speed text at all, but its size reads as "0 B".
    EXPECT_EQ(queue.totalSpeed(), QString());
    EXPECT_EQ(queue.statsTotalSize(), q("0 B"));
    EXPECT_FALSE(queue.hasCompleted());

    const auto speed = [](qint64 bytesPerSecond) { return DownloadProgress::running(10, 0, 0, bytesPerSecond, std::nullopt); };
    auto a = add(DownloadStatus::downloading);
    a->takeFigures(speed(1572864));
    EXPECT_EQ(a->speed, q("1.5 MB/s"));
    auto b = add(DownloadStatus::merging);
    b->takeFigures(speed(524288));
    EXPECT_EQ(b->speed, q("512 KB/s"));
    auto queued = add(DownloadStatus::queued);
    queued->takeFigures(speed(9437184)); // not active: does not count
    // 1572864 + 524288 = 2097152, exactly 2.0 MB/s. Had the queued task's 9 MB/s counted, the sum
    // would be 11.0.
    EXPECT_EQ(queue.totalSpeed(), q("2.0 MB/s"));
    EXPECT_EQ(queue.activeCount(), 2);
    queue.pauseTask(a->id);
    queue.pauseTask(b->id);
    // Paused tasks keep their status but drop out of the sum, and with nothing left the text is
    // empty again, not "0 B/s".
    EXPECT_EQ(queue.totalSpeed(), QString());

    // 1610612736 + 524288 bytes is slightly more than 1.5 GB and is shown rounded to one decimal.
    add(DownloadStatus::completed)->takeFigures(DownloadProgress::finished(1610612736, q("a")));
    add(DownloadStatus::completed)->takeFigures(DownloadProgress::finished(524288, q("b")));
    add(DownloadStatus::completed);
    // A size text without a number adds nothing to the total, like the task above that has no
    // size. Both still count among the four finished ones.
    add(DownloadStatus::completed)->totalSize = q("~");
    EXPECT_TRUE(queue.hasCompleted());
    EXPECT_EQ(queue.statsTotal(), 4);
    EXPECT_EQ(queue.statsTotalSize(), q("1.5 GB"));

    // Tasks of a history, which keeps the size texts alone, count for the sizes the texts show.
    for (auto &task : queue.tasks) {
        if (task->status != DownloadStatus::completed) continue;
        // Copied before the task is replaced in the next line, so the text after the round trip
        // has something to be compared with.
        const QString shown = task->totalSize;
        // The loop variable is a reference, so this puts the reloaded task into the list itself,
        // and the total below is summed from the reloaded tasks.
        task = std::make_shared<DownloadTask>(DownloadTask::fromJson(task->toJson()));
        EXPECT_EQ(task->totalSize, shown);
    }
    EXPECT_EQ(queue.statsTotalSize(), q("1.5 GB"));
}
