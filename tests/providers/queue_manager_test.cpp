#include "providers/queue_manager.h"

#include <gtest/gtest.h>

#include "services/transfer_control.h"

using namespace zorbel;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

// Our own seam to the transfer engines: it records every call it gets.
class RecordingEngine : public TransferControl {
public:
    QStringList calls;
    void pause(const QString &id) override { calls << q("pause ") + id; }
    void resume(const QString &id) override { calls << q("resume ") + id; }
    void cancel(const QString &id) override { calls << q("cancel ") + id; }
};

class QueueManagerTest : public ::testing::Test {
protected:
    QueueManager queue;
    RecordingEngine segmented;
    RecordingEngine hls;
    QStringList events; // the callbacks in the order they came

    void SetUp() override {
        queue.engines = {&segmented, &hls};
        queue.onChanged = [this] { events << q("changed"); };
        queue.processQueue = [this] { events << q("process"); };
        queue.onSave = [this] { events << q("save"); };
        queue.onTaskAdded = [this] { events << q("added"); };
    }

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

    QStringList engineCalls() const { return segmented.calls + hls.calls; }
};

} // namespace

TEST_F(QueueManagerTest, CreateTaskNumbersNewestFirstAndAnnounces) {
    for (int i = 0; i < 3; ++i) {
        queue.createTask({.url = q("https://example.com/x"), .info = VideoInfo{}, .formatSelector = q("direct"),
                          .qualityLabel = q("Direct download"), .outputDir = q("/d"),
                          .cookieHeader = q("sid=1"), .refererHeader = q("https://example.com/")});
    }
    ASSERT_EQ(queue.tasks.size(), 3);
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
    EXPECT_FALSE(events.contains(q("process")));
}

TEST_F(QueueManagerTest, CreateTaskWithTimeIsScheduled) {
    const QDateTime at = QDateTime::currentDateTime().addSecs(3600);
    queue.createTask({.url = q("u"), .info = VideoInfo{}, .formatSelector = q("direct"), .qualityLabel = q("l"),
                      .outputDir = q("/d"), .scheduledAt = at});
    EXPECT_EQ(queue.tasks[0]->status, DownloadStatus::scheduled);
    EXPECT_EQ(queue.tasks[0]->scheduledAt, at);
}

TEST_F(QueueManagerTest, CounterRisesPastLoadedIdsAndNeverFalls) {
    queue.updateTaskCounter(7);
    add();
    EXPECT_EQ(queue.tasks[0]->id, q("task_8"));
    queue.updateTaskCounter(3);
    EXPECT_EQ(queue.taskCounter, 8);
}

TEST_F(QueueManagerTest, PauseOnlyARunningTaskAndWithoutAQueueRun) {
    auto queued = add(DownloadStatus::queued);
    queue.pauseTask(queued->id);
    EXPECT_FALSE(queued->isPaused);
    EXPECT_TRUE(events.isEmpty());
    EXPECT_TRUE(engineCalls().isEmpty());

    auto running = add(DownloadStatus::downloading);
    EXPECT_EQ(queue.activeCount(), 1);
    queue.pauseTask(running->id);
    EXPECT_TRUE(running->isPaused);
    EXPECT_EQ(running->status, DownloadStatus::downloading);
    EXPECT_EQ(queue.activeCount(), 0);
    EXPECT_EQ(events, QStringList{q("changed")});
    // Both engines are told, whichever runs the task.
    EXPECT_EQ(segmented.calls, QStringList{q("pause ") + running->id});
    EXPECT_EQ(hls.calls, QStringList{q("pause ") + running->id});

    events.clear();
    queue.pauseTask(running->id); // already paused
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(QueueManagerTest, ResumeOnlyAPausedTaskAndRunsTheQueue) {
    auto task = add(DownloadStatus::merging);
    queue.resumeTask(task->id);
    EXPECT_TRUE(events.isEmpty());

    queue.pauseTask(task->id);
    events.clear();
    queue.resumeTask(task->id);
    EXPECT_FALSE(task->isPaused);
    EXPECT_EQ(events, (QStringList{q("changed"), q("process")}));
    EXPECT_TRUE(segmented.calls.contains(q("resume ") + task->id));
    EXPECT_TRUE(hls.calls.contains(q("resume ") + task->id));
}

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
        auto task = add(c.from);
        segmented.calls.clear();
        hls.calls.clear();
        queue.cancelTask(task->id);
        EXPECT_EQ(task->status, c.cancels ? DownloadStatus::cancelled : c.from);
        EXPECT_EQ(events, c.cancels ? (QStringList{q("changed"), q("save")}) : QStringList{});
        EXPECT_EQ(engineCalls().size(), c.cancels ? 2 : 0);
    }
}

TEST_F(QueueManagerTest, RemoveCancelsARunningTaskSoItsRunCannotCompleteIt) {
    auto running = add(DownloadStatus::downloading);
    auto held = running; // what its run still holds
    queue.removeTask(running->id);
    EXPECT_TRUE(queue.tasks.isEmpty());
    EXPECT_EQ(held->status, DownloadStatus::cancelled);
    EXPECT_EQ(engineCalls(), (QStringList{q("cancel ") + held->id, q("cancel ") + held->id}));
    EXPECT_EQ(events, (QStringList{q("changed"), q("save")}));

    auto failed = add(DownloadStatus::error);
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
    EXPECT_EQ(left, (QList<DownloadStatus>{DownloadStatus::merging, DownloadStatus::downloading,
                                           DownloadStatus::scheduled, DownloadStatus::queued}));
    EXPECT_EQ(events, (QStringList{q("changed"), q("save")}));
    events.clear();
    queue.clearCompleted(); // nothing to drop: still announced and saved
    EXPECT_EQ(events, (QStringList{q("changed"), q("save")}));
}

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

TEST(QueueManagerParse, SpeedTexts) {
    const std::pair<const char *, double> cases[] = {
        {"2.5 MB/s", 2560}, {"512 B/s", 0.5}, {"~", 0},        {"2.5 MB", 0},     {"", 0},
        {"1 GB/s", 1048576}, {"300 kb/s", 300}, {"1.2.3 MB/s", 0}, {"4KB/s", 4},
    };
    for (const auto &[text, kbs] : cases) {
        SCOPED_TRACE(text);
        EXPECT_DOUBLE_EQ(QueueManager::parseSpeedKbs(q(text)), kbs);
    }
}

TEST(QueueManagerParse, SizeTexts) {
    const std::pair<const char *, qint64> cases[] = {
        {"1.5 GB", 1610612736}, {"512 KB", 524288}, {"2.0 MB", 2097152}, {"17 B", 17},
        {"~", 0},               {"", 0},            {"1.2.3 MB", 0},     {"0.5 b", 1},
    };
    for (const auto &[text, bytes] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(QueueManager::_parseSize(q(text)), bytes);
    }
}

TEST_F(QueueManagerTest, Figures) {
    EXPECT_EQ(queue.totalSpeed(), QString());
    EXPECT_EQ(queue.statsTotalSize(), q("0 B"));
    EXPECT_FALSE(queue.hasCompleted());

    auto a = add(DownloadStatus::downloading);
    a->speed = q("1.5 MB/s");
    auto b = add(DownloadStatus::merging);
    b->speed = q("512 KB/s");
    auto queued = add(DownloadStatus::queued);
    queued->speed = q("9 MB/s"); // not active: does not count
    EXPECT_EQ(queue.totalSpeed(), q("2.0 MB/s"));
    EXPECT_EQ(queue.activeCount(), 2);
    queue.pauseTask(a->id);
    queue.pauseTask(b->id);
    EXPECT_EQ(queue.totalSpeed(), QString());

    for (const char *size : {"1.5 GB", "512 KB", "", "~"}) add(DownloadStatus::completed)->totalSize = q(size);
    EXPECT_TRUE(queue.hasCompleted());
    EXPECT_EQ(queue.statsTotal(), 4);
    EXPECT_EQ(queue.statsTotalSize(), q("1.5 GB"));
}
