/*
 * Drives the provider's download queue and checks which tasks it starts, in what order, and what
 * state each ends in. A test adds tasks, calls processQueue and reads the started list, which
 * holds task ids in start order. A run then stays open until the test ends it with finish, fail or
 * its promise in runs, unless failWith is set, which makes runs fail by themselves. Tests that
 * must shape a task before it may start add it while the provider is not ready, then set it ready
 * and run the queue. Those that depend on back-off or schedule times create a VirtualTime first.
 */
#include <QFile>

#include <algorithm>

#include <gtest/gtest.h>

#include "provider_stand_ins.h"
#include "support/virtual_time.h"

using namespace zorbel;
using namespace zorbel::test;
using namespace std::chrono_literals;

namespace {

class QueueRunnerTest : public ProviderFixture {};

} // namespace

TEST_F(QueueRunnerTest, PriorityFirstThenNewestFirst) {
    provider->settings->maxConcurrent = 1;
    // While the provider is not ready the queue starts nothing, so all three tasks are in the list
    // and urgent has its priority before the single slot can be taken.
    inside(*provider).setReady(false);
    auto older = addTask("older");
    auto newer = addTask("newer");
    auto urgent = addTask("urgent");
    urgent->priority = 1;
    inside(*provider).setReady(true);
    inside(*provider).processQueue();
    EXPECT_EQ(started, QStringList{urgent->id});
    // Ending a run is enough to start the next task; the test does not call processQueue again.
    // With urgent gone, the two tasks left have equal priority, so the one added last goes first.
    finish(urgent->id);
    EXPECT_EQ(urgent->status, DownloadStatus::completed);
    EXPECT_EQ(urgent->progress, 100);
    EXPECT_EQ(started, (QStringList{urgent->id, newer->id}));
    finish(newer->id);
    EXPECT_EQ(started, (QStringList{urgent->id, newer->id, older->id}));
}

TEST_F(QueueRunnerTest, NothingStartsBeforeReadyOrWithoutSlots) {
    inside(*provider).setReady(false);
    addTask("a");
    inside(*provider).processQueue();
    EXPECT_TRUE(started.isEmpty());
    inside(*provider).setReady(true);
    // Zero and a negative limit both mean no slots at all, not an unlimited number.
    for (qint64 limit : {0, -1}) {
        provider->settings->maxConcurrent = limit;
        inside(*provider).processQueue();
        EXPECT_TRUE(started.isEmpty());
    }
    provider->settings->maxConcurrent = 3;
    inside(*provider).processQueue();
    // The task refused under the earlier limits was still waiting in the list, and it is the only
    // one, so three slots give one start.
    EXPECT_EQ(started.size(), 1);
}

TEST_F(QueueRunnerTest, APausedTaskFreesItsSlotAtTheNextQueueRun) {
    provider->settings->maxConcurrent = 3;
    inside(*provider).setReady(false);
    for (const char *title : {"a", "b", "c", "d"}) addTask(title);
    inside(*provider).setReady(true);
    inside(*provider).processQueue();
    ASSERT_EQ(started.size(), 3);
    EXPECT_EQ(provider->activeCount(), 3);

    const QString paused = started[0];
    provider->pauseTask(paused);
    // activeCount leaves paused tasks out, although the status below stays downloading: being
    // paused is a flag beside the status, not a status of its own.
    EXPECT_EQ(provider->activeCount(), 2);
    const auto held = *std::find_if(provider->queue->tasks.cbegin(), provider->queue->tasks.cend(),
                                    [&paused](const auto &task) { return task->id == paused; });
    EXPECT_EQ(held->status, DownloadStatus::downloading);
    EXPECT_EQ(engine.calls, QStringList{q("pause ") + paused});
    EXPECT_EQ(started.size(), 3) << "pausing does not run the queue";

    // Two active tasks under a limit of three leave one slot, so this run starts the fourth task.
    inside(*provider).processQueue();
    EXPECT_EQ(started.size(), 4);
    EXPECT_EQ(provider->activeCount(), 3);

    // Resuming while every slot is taken leaves more running tasks than the limit.
    provider->resumeTask(paused);
    EXPECT_EQ(provider->activeCount(), 4);
    EXPECT_TRUE(engine.calls.contains(q("resume ") + paused));
}

TEST_F(QueueRunnerTest, AlwaysFailingTransferRetriesAfter4_8_16SecondsThenFails) {
    test::VirtualTime time;
    inside(*provider).setReady(false);
    auto task = addTask("flaky");
    // Writes out whatever adding the task left to save, then the file is deleted. From here on, a
    // history file on disk can only come from a save made during or after the retries.
    provider->history->flush(&provider->queue->tasks);
    QFile::remove(historyPath());
    failWith = q("Exception: Connection reset by peer");

    inside(*provider).setReady(true);
    inside(*provider).processQueue();
    ASSERT_TRUE(waitUntil([&] { return task->status == DownloadStatus::error; }));

    // One first attempt and three retries make four starts. The notice is empty at the first start
    // and carries the retry's number at the others.
    ASSERT_EQ(started.size(), 4);
    EXPECT_EQ(noticesAtStart, (QStringList{q(""), q("Retrying 1/3..."), q("Retrying 2/3..."), q("Retrying 3/3...")}));
    const qint64 expected[] = {4000, 8000, 16000};
    for (int i = 0; i < 3; ++i) {
        const qint64 gap = startTimes[i + 1] - startTimes[i];
        EXPECT_GE(gap, expected[i]) << "retry " << i + 1;
        // The upper bound is one and a half times the wait: 4000 to 6000, 8000 to 12000, 16000 to
        // 24000 ms. The ranges do not overlap, so a wait that failed to double, or doubled too
        // soon, falls outside its own.
        EXPECT_LT(gap, expected[i] * 3 / 2) << "retry " << i + 1;
    }
    // The "Exception: " in front of the raw failure text is taken off before it is stored.
    EXPECT_EQ(task->errorMessage, q("Connection reset by peer"));
    EXPECT_FALSE(QFile::exists(historyPath())) << "nothing is saved during the retries";
    // The final failure is saved (800 ms later).
    EXPECT_TRUE(waitUntil([this] { return QFile::exists(historyPath()); }));
}

TEST_F(QueueRunnerTest, WithoutRetriesTheFirstFailureIsFinal) {
    struct Case {
        bool autoRetry;
        // Either setting alone rules out retries: the switch turned off with three allowed, or the
        // switch on with none allowed.
        qint64 max;
    } cases[] = {{false, 3}, {true, 0}};
    failWith = q("Server returned 500");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max);
        // Both cases share one provider and one list of starts, so the count has to begin again
        // for each.
        started.clear();
        provider->settings->autoRetry = c.autoRetry;
        provider->settings->autoRetryMax = c.max;
        auto task = addTask("once");
        inside(*provider).processQueue();
        EXPECT_EQ(task->status, DownloadStatus::error);
        EXPECT_EQ(task->errorMessage, q("Server returned 500"));
        EXPECT_EQ(task->retryCount, 0);
        EXPECT_EQ(started.size(), 1);
    }
}

TEST_F(QueueRunnerTest, AnAppErrorKeepsItsWholeMessage) {
    provider->settings->autoRetry = false;
    auto task = addTask("login");
    inside(*provider).processQueue();
    // Unlike the plain failure in the retry test, an error of this type keeps its leading
    // "Exception: ". The status is checked with no wait, so the rejection must reach the task at
    // once.
    runs[task->id].reject(std::make_exception_ptr(LoginRequiredError(q("Exception: sign in first"), q("https://x/"))));
    EXPECT_EQ(task->status, DownloadStatus::error);
    EXPECT_EQ(task->errorMessage, q("Exception: sign in first"));
}

TEST_F(QueueRunnerTest, ATaskCancelledWhileFailingStaysCancelled) {
    test::VirtualTime time;
    auto task = addTask("cancelled");
    inside(*provider).processQueue();
    provider->cancelTask(task->id);
    EXPECT_TRUE(engine.calls.contains(q("cancel ") + task->id));
    // Cancelling tells the engine but leaves the run open, so the run still ends here with an
    // error. That late failure must not replace the cancelled status, store a message or count as
    // a retry.
    fail(task->id, q("Connection dropped"));
    EXPECT_EQ(task->status, DownloadStatus::cancelled);
    EXPECT_FALSE(task->errorMessage.has_value());
    EXPECT_EQ(task->retryCount, 0);
    // The first retry comes 4 to 6 seconds after a failure, so a retry wrongly planned here would
    // have started by now.
    waitVirtual(6000); // past the first back-off
    EXPECT_EQ(started.size(), 1);
    EXPECT_EQ(task->status, DownloadStatus::cancelled);
}

TEST_F(QueueRunnerTest, AFailingCompletionStepLeavesTheTaskCompleted) {
    // The completion step is given to makeProvider, so this comes before the settings and tasks,
    // which are set on the provider in use afterwards.
    makeProvider([](std::shared_ptr<DownloadTask>) { return failAtOnce(q("toast failed")); });
    provider->settings->maxConcurrent = 1;
    inside(*provider).setReady(false);
    // Added first so that it starts second: with equal priority the newest task takes the only
    // slot.
    auto next = addTask("next");
    auto task = addTask("done");
    inside(*provider).setReady(true);
    inside(*provider).processQueue();
    ASSERT_EQ(started, QStringList{task->id});
    finish(task->id);
    // A failure in the completion step is not treated as a failed transfer: the file is there, so
    // no error is stored and no retry is counted.
    EXPECT_EQ(task->status, DownloadStatus::completed);
    EXPECT_EQ(task->progress, 100);
    EXPECT_FALSE(task->errorMessage.has_value());
    EXPECT_EQ(task->retryCount, 0);
    // The run ended as a completion: the queue goes on with the next task.
    EXPECT_EQ(started, (QStringList{task->id, next->id}));
}

TEST_F(QueueRunnerTest, ARemovedRunningTaskIsNotCompletedByItsRun) {
    bool completed = false;
    makeProvider([&completed](std::shared_ptr<DownloadTask>) {
        completed = true;
        return doneAtOnce();
    });
    auto task = addTask("removed");
    inside(*provider).processQueue();
    // The list lets go of the task here, but the test's own shared pointer keeps it alive, so its
    // status can still be read after the run ends.
    provider->removeTask(task->id);
    EXPECT_TRUE(provider->queue->tasks.isEmpty());
    finish(task->id); // the transfer ends normally after the removal
    EXPECT_EQ(task->status, DownloadStatus::cancelled);
    EXPECT_FALSE(completed);
}

TEST_F(QueueRunnerTest, ScheduledTasksAreReleasedByTheThirtySecondCheck) {
    test::VirtualTime time;
    inside(*provider).setReady(false);
    auto later = addTask("later");
    later->status = DownloadStatus::scheduled;
    // 45 seconds lies between the first check at about 30 seconds and the second at about 60, so
    // this task must be passed over once and released the next time.
    later->scheduledAt = Clock::now().addSecs(45);
    auto passed = addTask("passed"); // its time passed while the program was closed
    passed->status = DownloadStatus::scheduled;
    passed->scheduledAt = Clock::now().addSecs(-3600);
    auto timeless = addTask("timeless");
    // Scheduled but with no time set: no check ever finds it due, so it stays scheduled to the end
    // of the test.
    timeless->status = DownloadStatus::scheduled;
    inside(*provider).setReady(true);

    const qint64 start = Clock::monotonicMs();
    inside(*provider).startScheduleChecker();
    // Running the queue does not release a scheduled task, even one whose time is an hour past.
    // Only the periodic check does, and its first round comes a full period after the start.
    inside(*provider).processQueue();
    EXPECT_TRUE(started.isEmpty()) << "not at start-up";

    ASSERT_TRUE(waitUntil([&] { return !started.isEmpty(); }));
    EXPECT_EQ(started, QStringList{passed->id});
    // Qt's timers of this length may fire up to 5 % early.
    EXPECT_GE(startTimes[0] - start, 28500 - 500);
    EXPECT_LT(startTimes[0] - start, 40000);
    // Releasing a task also clears its scheduled time.
    EXPECT_FALSE(passed->scheduledAt.has_value());
    EXPECT_EQ(later->status, DownloadStatus::scheduled) << "its time has not come at the first check";

    ASSERT_TRUE(waitUntil([&] { return started.size() == 2; }));
    EXPECT_EQ(started[1], later->id);
    // Two periods, each up to 5 % early, come to 2 x 28500 = 57000 ms, less the same 500 ms of
    // slack as above.
    EXPECT_GE(startTimes[1] - start, 57000 - 500);
    EXPECT_LT(startTimes[1] - start, 70000);

    // Long enough for one more 30-second check, which must leave the task without a time alone.
    waitVirtual(31000);
    EXPECT_EQ(timeless->status, DownloadStatus::scheduled);
    EXPECT_EQ(started.size(), 2);
}

TEST_F(QueueRunnerTest, LimitsAreTheSettings) {
    provider->settings->maxConcurrent = 2;
    QList<std::shared_ptr<DownloadTask>> tasks;
    for (const char *name : {"a", "b", "c", "d", "e"}) tasks << addTask(name);
    inside(*provider).processQueue();
    EXPECT_EQ(started.size(), 2) << "two slots";
    EXPECT_EQ(provider->activeCount(), 2);

    // A finished run frees its slot for one more task, and only one.
    finish(started[0]);
    ASSERT_TRUE(waitUntil([&] { return started.size() == 3; }));
    // Leaves time for a wrong fourth start to show, since the wait above returns as soon as the
    // third one is seen.
    test::spin(std::chrono::milliseconds(50));
    EXPECT_EQ(started.size(), 3);

    // A raised limit is used at once; a paused task holds no slot.
    provider->setMaxConcurrent(3);
    // Two tasks were active, so the new limit adds one start. setMaxConcurrent runs the queue
    // itself, with no processQueue call here.
    EXPECT_EQ(started.size(), 4);
    provider->pauseTask(started[1]);
    inside(*provider).processQueue();
    EXPECT_EQ(started.size(), 5);
    EXPECT_EQ(provider->activeCount(), 3);
    int running = 0;
    // isRunning counts a paused task, which activeCount does not. Of the five started, one has
    // finished, which leaves four.
    for (const auto &task : tasks) running += QueueManager::isRunning(*task) ? 1 : 0;
    EXPECT_EQ(running, 4) << "three active and the paused one";
}

TEST_F(QueueRunnerTest, CancelThenRetryWhileTheOldRunLivesEndsWithOneRunAndTheRightStatus) {
    for (const bool oldRunFails : {false, true}) {
        SCOPED_TRACE(oldRunFails ? "the old run fails" : "the old run ends as finished");
        started.clear();
        auto task = addTask(oldRunFails ? "failing" : "finishing");
        inside(*provider).processQueue();
        ASSERT_EQ(started.size(), 1);
        // Keeps hold of the first run by its own name, because runs is looked up by task id and
        // the retry uses the same id.
        Promise<void> oldRun = runs[task->id];

        provider->cancelTask(task->id);
        provider->retryTask(task->id);
        EXPECT_EQ(started.size(), 1) << "no second run beside the old one";
        // The retry only puts the task back in the queue. It cannot start while the cancelled run
        // is still open, even with a slot free.
        EXPECT_EQ(task->status, DownloadStatus::queued);

        // The old run ends (its transfer had been held): its end is not the task's.
        if (oldRunFails) oldRun.reject(std::make_exception_ptr(NetworkError(q("old"))));
        else oldRun.resolve();
        ASSERT_TRUE(waitUntil([&] { return started.size() == 2; })) << "the retry starts once the old run is over";
        test::spin(std::chrono::milliseconds(50));
        EXPECT_EQ(task->status, DownloadStatus::downloading);
        EXPECT_FALSE(task->errorMessage);
        // The old run's failure is not charged to the retried task: no message, and its count of
        // retries stays at zero.
        EXPECT_EQ(task->retryCount, 0);

        finish(task->id);
        ASSERT_TRUE(waitUntil([&] { return task->status == DownloadStatus::completed; }));
        EXPECT_EQ(started.size(), 2);
        // Empties the list so that the second pass starts with its own task alone.
        provider->queue->tasks.clear();
    }
}

// A pause that comes while the run is in a step no transfer holds (a YouTube join or extraction)
// does not stop that step: when the run then finishes or fails for good, the task is finished or
// failed, not "paused" with a Resume that would fetch it again. A failure that is retried keeps
// the user's pause: the retry waits for the resume.
TEST_F(QueueRunnerTest, APauseDuringAStepNoTransferHoldsEndsWithTheRunsOutcome) {
    // In manual mode the test moves the clock itself, with the advance further down.
    test::VirtualTime time(test::VirtualTime::Manual);
    struct Case {
        const char *name;
        bool fails;
        bool retried;
        DownloadStatus status;
        bool paused;
    };
    // A failure that will be retried goes back to queued and keeps the pause; a finished run or a
    // final failure drops it.
    for (const Case c : {Case{"finished", false, false, DownloadStatus::completed, false},
                         Case{"failed", true, false, DownloadStatus::error, false},
                         Case{"retried", true, true, DownloadStatus::queued, true}}) {
        SCOPED_TRACE(c.name);
        provider->settings->autoRetry = c.retried;
        started.clear();
        auto task = addTask(c.name);
        inside(*provider).processQueue();
        ASSERT_EQ(started, QStringList{task->id});
        // Set by hand to put the open run into such a step; the pause has to come after this.
        task->status = DownloadStatus::merging;
        provider->pauseTask(task->id);
        ASSERT_TRUE(task->isPaused);
        if (c.fails) fail(task->id, q("Connection reset by peer"));
        else finish(task->id);
        EXPECT_EQ(task->status, c.status);
        EXPECT_EQ(task->isPaused, c.paused);
        Clock::advance(std::chrono::seconds(20)); // past any retry's wait
        // Moving the clock is not enough by itself: timers that have become due fire when events
        // are processed.
        QCoreApplication::processEvents();
        EXPECT_EQ(started.size(), 1) << "nothing starts it again by itself";
        EXPECT_EQ(task->status, c.status);
        // The retried case leaves a queued, paused task behind, so each case takes its task out of
        // the list before the next begins.
        provider->queue->removeTask(task->id);
    }
}

// A paused task the user cancels is cancelled, not "paused" with a Resume that does nothing.
TEST_F(QueueRunnerTest, APausedTaskThatIsCancelledIsNoLongerPaused) {
    auto task = addTask("stopped");
    inside(*provider).processQueue();
    provider->pauseTask(task->id);
    ASSERT_TRUE(task->isPaused);
    provider->cancelTask(task->id);
    // The run is still open at this point, so the new status and the cleared pause both come from
    // cancelTask and not from the end of the run.
    EXPECT_EQ(task->status, DownloadStatus::cancelled);
    EXPECT_FALSE(task->isPaused);
}
