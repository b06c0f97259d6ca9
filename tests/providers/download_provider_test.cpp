/*
 * Runs a download provider through its life: construction, a numbered start-up, pausing, resuming
 * and cancelling, and a quit, and checks what each stage leaves behind. The shared fixture
 * supplies the provider, a seeded user and recording transfer runs. A step probe is called with
 * the name of each start-up or quit step as it begins, so a test can compare state between steps
 * or throw there. Start-up stops at the first failing step, while a quit carries on past the
 * failures tried here. Saved state is checked by reading the history files from disk, not only the
 * objects in memory.
 */
#include "providers/download_provider.h"

#include <stdexcept>

#include "desktop/clipboard_monitor_service.h"
#include "providers/startup_fixture.h"
#include "support/test_http_server.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

// The observable result of each step of initialize.
struct Effect {
    // Position in the start-up, counted from 1. The effect must be false until this step has begun
    // and true once the next one begins.
    int step;
    const char *what;
    // Evaluated again at each step, including long before its own, so it must change nothing and
    // must cope with state that does not exist yet.
    std::function<bool()> holds;
};

// Holds one observable effect per start-up step, so that a step run early, late or not at all
// shows up as a mismatch at a known step number.
class ProviderStartupTest : public StartupFixture {
protected:
    void SetUp() override {
        StartupFixture::SetUp();
        seedStoredUser();
        // A task that arrives before the start-up is done (a hand-over from a later copy).
        addTask("early.zip");
        // Connected after the early task is added, so that task does not count. The counter is
        // still 0 when start-up begins, which the check for step 7 relies on.
        QObject::connect(provider.get(), &DownloadProvider::changed, [this] { ++changes; });
        DownloadProvider *p = provider.get();
        // The entries capture the provider as a raw pointer. A test that replaces the provider
        // must not evaluate this table afterwards.
        effects = {
            {1, "settings loaded", [p] { return p->settings->prefs != nullptr && p->settings->clipboardMonitor; }},
            {2, "cookies loaded", [] { return CookieStore::instance().forUrl(q("https://www.example.com/x")) == q("sid=1"); }},
            {3, "stored theme applied", [this] { return !theme.isDark() && !AppTheme::isDark; }},
            {4, "download history loaded", [p] { return p->queue->tasks.size() == 2 && p->queue->taskCounter == 7; }},
            {5, "torrent history loaded", [p] { return p->torrents.size() == 1; }},
            {6, "the stored task's leftover temporary deleted", [this] { return !QFile::exists(orphanPath()); }},
            {7, "listeners notified", [this] { return changes >= 1; }},
            {8, "clipboard watched", [p] { return p->clipboardMonitor->isRunning(); }},
            {9, "schedule checker running", [p] { return p->scheduleTimer && p->scheduleTimer->isActive(); }},
            {10, "bridge loaded and wired",
             [] {
                 // The bridge is reached through a shared instance, not owned by the provider.
                 // Callbacks left on it by earlier work would make this effect hold too soon and
                 // fail the check at step 1.
                 auto &bridge = BrowserBridgeService::instance();
                 return bridge.onDownload && bridge.onApprovalRequested && bridge.approvedExtensions() == QStringList{q(kExtensionId)};
             }},
            {11, "torrent folder set", [this] { return TorrentService::instance().downloadDir == downloads(); }},
            {12, "notifications set up", [this] { return !log.matching(q("no desktop notification service")).isEmpty(); }},
            {13, "tray wired",
             [] {
                 auto &tray = TrayService::instance();
                 return tray.onPauseAll && tray.onResumeAll && tray.onOpenFolder && tray.onQuit;
             }},
            {14, "ready", [p] { return p->ready; }},
            {15, "the early task started", [this] { return started == QStringList{q("task_1")}; }},
            // The stored torrent has neither its .torrent file nor a magnet link: the restart reaches
            // the service, which reports the metadata failure.
            {16, "queued torrent restarted", [p] {
                 // The size test comes first because this also runs before step 5, when the list
                 // is still empty and index 0 would be out of range.
                 return p->torrents.size() == 1 && p->torrents[0]->status == TorrentStatus::error &&
                        p->torrents[0]->errorMessage == S::torrentMetadataFailed();
             }},
        };
        // Start from dark, the opposite of what step 3 applies. Otherwise the theme effect could
        // already hold before that step and prove nothing.
        AppTheme::isDark = true;
    }

    // At the start of step k, exactly the effects of the steps before k hold.
    void expectStateBefore(int k) {
        // Checks both directions: with k = 4, effects 1 to 3 must hold and 4 to 16 must not.
        // Passing 17, one past the last step, demands all sixteen.
        for (const Effect &e : effects) EXPECT_EQ(e.holds(), e.step < k) << "at step " << k << ": " << e.what;
    }

    // Builds the names the probe is expected to report: upTo = 3 gives "initialize 1", "initialize
    // 2", "initialize 3".
    static QStringList initializeSteps(int upTo) {
        QStringList steps;
        for (int n = 1; n <= upTo; ++n) steps << q("initialize ") + QString::number(n);
        return steps;
    }

    LogCapture log;
    int changes = 0;
    std::vector<Effect> effects;
    QStringList seen;
};

// Gives the baseline that start-up is measured against. Stored preferences and history are already
// seeded, yet the counter is 1 from the early task alone and the leftover temporary still exists.
TEST_F(ProviderStartupTest, ConstructionStartsNothing) {
    EXPECT_FALSE(provider->ready);
    EXPECT_EQ(provider->queue->tasks.size(), 1) << "only the early task";
    EXPECT_EQ(provider->queue->tasks[0]->status, DownloadStatus::queued) << "not started before ready";
    EXPECT_TRUE(started.isEmpty());
    EXPECT_EQ(provider->queue->taskCounter, 1);
    EXPECT_FALSE(provider->clipboardMonitor->isRunning());
    EXPECT_EQ(provider->qualityHeight, 1080);
    EXPECT_FALSE(provider->scheduleTimer);
    EXPECT_EQ(provider->settings->maxConcurrent, 3) << "the defaults, not the stored values";
    EXPECT_FALSE(provider->settings->prefs);
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(QFile::exists(orphanPath()));
}

TEST_F(ProviderStartupTest, QueueAndClipboardCallbacksReachTheProvider) {
    int hook = 0;
    int added = 0;
    QObject::connect(provider.get(), &DownloadProvider::taskAdded, [&added] { ++added; });
    addTask("b.zip");
    EXPECT_EQ(added, 1) << "without a registered hook the signal still tells the screens";
    provider->onTaskAdded = [&hook] { ++hook; };
    addTask("c.zip");
    EXPECT_EQ(hook, 1);
    EXPECT_EQ(added, 2);
    EXPECT_GE(changes, 2) << "queue changes notify the provider's listeners";
    EXPECT_TRUE(provider->history->hasPendingSave()) << "a queue change schedules the delayed history write";
    ASSERT_TRUE(provider->clipboardMonitor->onUrl);
}

// Uses the real engines instead of the recording runs, and takes each transfer through pause,
// resume and cancel while bytes are still flowing.
TEST_F(ProviderStartupTest, PauseResumeAndCancelReachBothTransferEngines) {
    // The queue reaches the transfers only through the runs it was handed, which tell both engines.
    EXPECT_EQ(provider->queue->transfers, &runs);

    // Real transfers from a local server: a plain file for the segmented engine, a playlist for the
    // HLS engine, both slow enough to be caught running.
    TestHttpServer server;
    // At 128 KiB per second, 4 MiB takes about 32 seconds over one connection, which leaves time
    // to pause the transfer midway.
    const QByteArray file = QByteArray(4 * 1024 * 1024, 'f');
    server.route(q("/file.bin"), [file](const Request &) {
        Response r = Response::text(200, file, "application/octet-stream");
        r.honorRanges = true;
        r.bytesPerSecond = 128 * 1024;
        return r;
    });
    QByteArray playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    // MPEG transport stream packets are 188 bytes long and start with the sync byte 0x47, so the
    // segments have the framing their content type promises.
    QByteArray packet(188, 'p');
    packet[0] = 0x47;
    const QByteArray segment = packet.repeated(300);
    // Each segment is 300 x 188 = 56,400 bytes, about 0.46 seconds at 120 KiB per second. Thirty
    // of them fetched one after another last about 14 seconds.
    for (int i = 0; i < 30; ++i) playlist += "#EXTINF:1,\nseg" + QByteArray::number(i) + ".ts\n";
    playlist += "#EXT-X-ENDLIST\n";
    server.route(q("/hls/media.m3u8"), [playlist](const Request &) { return Response::text(200, playlist, "application/vnd.apple.mpegurl"); });
    server.routePrefix(q("/hls/seg"), [segment](const Request &) {
        Response r = Response::text(200, segment, "video/mp2t");
        r.bytesPerSecond = 120 * 1024;
        return r;
    });

    // Drops the early task, which processQueue would otherwise start as well once the provider is
    // ready.
    provider->queue->tasks.clear();
    runs.play = nullptr; // the engine's runs from here on
    provider->settings->downloadDir = downloads();
    provider->settings->autoCategorize = false;
    QDir().mkpath(downloads());
    // Opens the queue without running start-up, so no stored history or preferences are loaded
    // into this test.
    inside(*provider).setReady(true);

    for (const char *path : {"/file.bin", "/hls/media.m3u8"}) {
        SCOPED_TRACE(path);
        const QString url = server.url(q(path));
        provider->queue->createTask({.url = url,
                                     .info = VideoInfo::forDirectDownload(QFileInfo(q(path)).fileName(), std::nullopt, url),
                                     .formatSelector = q("direct"),
                                     .qualityLabel = q("Direct download"),
                                     .outputDir = downloads()});
        // New tasks go to the front of the list. On the second pass the cancelled file task is
        // still in the list, behind the playlist task.
        const std::shared_ptr<DownloadTask> task = provider->queue->tasks.front();
        inside(*provider).processQueue();
        ASSERT_TRUE(waitUntil([&] { return task->progress > 0; }, std::chrono::seconds(20)));

        // Paused: the transfer holds (what is in flight lands, then nothing more).
        provider->pauseTask(task->id);
        // Lets data already in flight land before the progress is sampled. The second wait then
        // shows that the value stays still.
        spin(std::chrono::milliseconds(800));
        const double held = task->progress;
        const qint64 sentWhileHeld = server.bodyBytesSent();
        spin(std::chrono::milliseconds(800));
        EXPECT_EQ(task->progress, held);
        EXPECT_EQ(task->status, DownloadStatus::downloading) << "a pause keeps the status";
        // Shows the transfer was caught midway. A finished one would also stand still, and the
        // resume check below could never see more progress.
        EXPECT_LT(held, 100);
        EXPECT_LE(server.bodyBytesSent() - sentWhileHeld, qint64(2 * 1024 * 1024)) << "at most what socket buffers take";

        // Resumed: it goes on.
        provider->resumeTask(task->id);
        EXPECT_TRUE(waitUntil([&] { return task->progress > held; }, std::chrono::seconds(20)));

        // Cancelled: it ends, and no file is finished.
        provider->cancelTask(task->id);
        EXPECT_EQ(task->status, DownloadStatus::cancelled);
        spin(std::chrono::milliseconds(600));
        // Sampled after a settling wait, so requests already under way at the cancel are counted
        // before the comparison begins.
        const int requests = int(server.requests().size());
        const double last = task->progress;
        spin(std::chrono::milliseconds(800));
        EXPECT_EQ(int(server.requests().size()), requests) << "no request after the end";
        EXPECT_EQ(task->progress, last);
        EXPECT_EQ(task->status, DownloadStatus::cancelled);
        EXPECT_FALSE(task->filePath);
        // The target path stays known after a cancel, which lets the next check look for a file
        // there. ASSERT stops the test before an empty optional is dereferenced.
        ASSERT_TRUE(task->outputPath);
        EXPECT_FALSE(QFileInfo::exists(*task->outputPath));
    }
}

TEST_F(ProviderStartupTest, AQueuedTorrentWithoutMetainfoFailsAtTheRestart) {
    // The stored queued torrent has neither a .torrent file nor a magnet link: restarted at start, the
    // torrent service reports the metadata failure, and the history stores the error at once.
    const QByteArray torrentsBefore = readFile(documents() + q("/torrent_history.json"));
    // Confirms the starting point on disk, so the error status found later must have been written
    // by this run.
    ASSERT_TRUE(torrentsBefore.contains(R"("status":"queued")"));

    runSync(provider->initialize());
    ASSERT_EQ(provider->torrents.size(), 1);
    EXPECT_EQ(provider->torrents[0]->status, TorrentStatus::error);
    EXPECT_EQ(provider->torrents[0]->errorMessage, S::torrentMetadataFailed());
    EXPECT_TRUE(readFile(documents() + q("/torrent_history.json")).contains(R"("status":"error")"));

    // The user's resume tries again, with the same outcome.
    provider->torrents[0]->errorMessage.reset();
    // The old message was cleared just above, so finding it again proves that the resume made a
    // fresh attempt.
    provider->resumeTorrentDownload(provider->torrents[0]->id);
    EXPECT_EQ(provider->torrents[0]->status, TorrentStatus::error);
    EXPECT_EQ(provider->torrents[0]->errorMessage, S::torrentMetadataFailed());
}

TEST_F(ProviderStartupTest, InitializeRunsItsSixteenStepsInOrder) {
    inside(*provider).setStepProbe([this](const QString &step) {
        seen << step;
        // Takes the number out of the step name: "initialize 5" yields 5. The probe runs before
        // the step's own work, so effect 5 must not hold yet.
        expectStateBefore(step.section(u' ', 1).toInt());
    });
    runSync(provider->initialize());
    EXPECT_EQ(seen, initializeSteps(16));
    expectStateBefore(17);
    EXPECT_GE(changes, 2) << "step 7 and step 14 notify";
    EXPECT_EQ(provider->queue->tasks[0]->status, DownloadStatus::downloading);
    EXPECT_EQ(log.matching(q("Browser bridge listening on 127.0.0.1:")).size(), 1) << "integration on: the bridge was started";
}

// A download the user paused, and one paused by quitting, are still paused after a restart:
// neither starts until the user resumes it.
TEST_F(ProviderStartupTest, PausesOutliveARestart) {
    // The preference is stored before start-up reads it, and keeps both runs in this test from
    // starting the bridge.
    prefs->setBool(q("browserIntegration"), false);
    prefs->flush();
    runSync(provider->initialize());
    addTask("user-paused.zip");
    addTask("running.zip");
    inside(*provider).processQueue();
    // The newest task is first, so index 1 is the one added earlier, user-paused.zip.
    const QString userPaused = provider->queue->tasks[1]->id;
    const QString running = provider->queue->tasks[0]->id;
    ASSERT_TRUE(started.contains(userPaused) && started.contains(running)) << started.join(u' ').toStdString();
    provider->pauseTask(userPaused);
    // Waits for the delayed save before quitting. The quit flushes the history too, and would hide
    // a pause that never scheduled a write of its own.
    EXPECT_TRUE(waitUntil([this] { return readFile(historyPath()).contains(R"("isPaused":true)"); }))
        << "the pause is written with the list";
    runSync(provider->quitApp());
    ASSERT_EQ(destroyed, 1);

    // The next run.
    provider = std::make_unique<DownloadProvider>(&theme, DownloadProviderParts{.runs = &runs});
    // The hook belongs to the provider object, so the replacement needs its own.
    provider->destroyWindow = [this] { ++destroyed; };
    // Forgets the first run's starts, so the checks below see only what the second run starts.
    started.clear();
    runSync(provider->initialize());
    for (const QString &id : {userPaused, running}) {
        const auto task = provider->queue->_find(id);
        ASSERT_TRUE(task) << id.toStdString();
        EXPECT_TRUE(task->isPaused) << id.toStdString();
        EXPECT_EQ(task->status, DownloadStatus::queued) << id.toStdString();
    }
    EXPECT_FALSE(started.contains(userPaused) || started.contains(running)) << started.join(u' ').toStdString();
    // Paused tasks that remain in the queue do not count as work in hand.
    EXPECT_FALSE(provider->hasWorkInHand());

    provider->resumeTask(running);
    EXPECT_TRUE(started.contains(running)) << "resumed, it runs";
    EXPECT_FALSE(provider->queue->_find(running)->isPaused);
    // Resuming one task leaves the other paused.
    EXPECT_FALSE(started.contains(userPaused));
}

TEST_F(ProviderStartupTest, BridgeStaysStoppedWhenIntegrationIsOff) {
    prefs->setBool(q("browserIntegration"), false);
    runSync(provider->initialize());
    EXPECT_TRUE(provider->ready);
    EXPECT_FALSE(BrowserBridgeService::instance().port());
    EXPECT_TRUE(log.matching(q("Browser bridge listening")).isEmpty());
    EXPECT_TRUE(BrowserBridgeService::instance().onDownload) << "its callbacks are set all the same";
}

// The parameter is the number of the start-up step whose probe throws.
class FailingStepTest : public ProviderStartupTest, public ::testing::WithParamInterface<int> {};

// With 4 as the parameter, the probe sees steps 1 to 4, the exception comes out of runSync, and
// only effects 1 to 3 hold.
TEST_P(FailingStepTest, EndsTheStartUpThere) {
    const int failing = GetParam();
    inside(*provider).setStepProbe([this, failing](const QString &step) {
        seen << step;
        if (step == q("initialize ") + QString::number(failing)) throw std::runtime_error("step failed");
    });
    EXPECT_THROW(runSync(provider->initialize()), std::runtime_error);
    EXPECT_EQ(seen, initializeSteps(failing)) << "nothing after the failing step runs";
    expectStateBefore(failing);
    // Step 14 sets ready. A failure at 14 comes before that work, whereas at 15 or 16 the provider
    // is already ready.
    if (failing <= 14) {
        EXPECT_FALSE(provider->ready);
    }
}

// Range excludes its upper end, so this covers steps 1 to 16.
INSTANTIATE_TEST_SUITE_P(EachStep, FailingStepTest, ::testing::Range(1, 17));

// Starts each test from a provider that is fully up, with one running download, an unwritten
// history change and sleep prevention on, so a quit or disposal has something visible to undo.
class ProviderQuitTest : public StartupFixture {
protected:
    void SetUp() override {
        StartupFixture::SetUp();
        seedStoredUser();
        runSync(provider->initialize());
        ASSERT_TRUE(provider->ready);
        addTask("pending.zip");
        inside(*provider).processQueue();
        // The stored counter is 7, so the next task becomes task_8. No early task is added here,
        // so it is the only one started.
        ASSERT_EQ(started, QStringList{q("task_8")}) << "the new task is running";
        ASSERT_TRUE(provider->history->hasPendingSave());
        KeepAwakeService::enable();
    }

    static QStringList quitSteps() {
        QStringList steps;
        for (int n = 1; n <= 6; ++n) steps << q("quitApp ") + QString::number(n);
        return steps;
    }

    LogCapture log;
    QStringList seen;
};

TEST_F(ProviderQuitTest, PausesFlushesAtOnceAndEndsTheProgram) {
    QByteArray writtenAtEnd;
    inside(*provider).setStepProbe([this](const QString &step) { seen << step; });
    // Reads the history file inside the hook, since reading it after quitApp returns would not
    // show that the write came before the window was destroyed.
    provider->destroyWindow = [this, &writtenAtEnd] {
        ++destroyed;
        writtenAtEnd = readFile(historyPath());
        EXPECT_FALSE(KeepAwakeService::isOn()) << "the machine may sleep again before the end";
    };
    runSync(provider->quitApp());
    EXPECT_EQ(seen, quitSteps());
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(provider->queue->_find(q("task_8"))->isPaused) << "the running download was paused";
    EXPECT_TRUE(provider->torrents.size() == 1) << "torrents are left as they are";
    EXPECT_TRUE(writtenAtEnd.contains("task_8")) << "the new task was written without waiting for the delayed save";
    EXPECT_TRUE(writtenAtEnd.contains("task_7"));
    EXPECT_FALSE(provider->history->hasPendingSave());
}

// The parameter is the quit step whose probe throws.
class QuitPastFailureTest : public ProviderQuitTest, public ::testing::WithParamInterface<int> {};

// Unlike start-up, a quit must not stop at these errors: runSync returns normally, all six steps
// are still reported and the window is destroyed exactly once.
TEST_P(QuitPastFailureTest, StillEndsTheProgram) {
    const int failing = GetParam(); // 2 history flush, 3 bridge stop, 4 tray removal
    inside(*provider).setStepProbe([this, failing](const QString &step) {
        seen << step;
        if (step == q("quitApp ") + QString::number(failing)) throw FilesystemError(q("disk gone"));
    });
    runSync(provider->quitApp());
    EXPECT_EQ(seen, quitSteps());
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(KeepAwakeService::isOn());
    // The flush message must appear for step 2 and be absent for the other two.
    EXPECT_EQ(log.contains(q("Quit: history flush failed: disk gone")), failing == 2);
}

INSTANTIATE_TEST_SUITE_P(HistoryBridgeTray, QuitPastFailureTest, ::testing::Values(2, 3, 4));

// Goes through the tray callback wired during start-up. The test has no result to run to
// completion here, so it waits for the window to be destroyed.
TEST_F(ProviderQuitTest, TrayQuitCommandRunsQuitApp) {
    TrayService::instance().trigger(q("quit"));
    EXPECT_TRUE(waitUntil([this] { return destroyed == 1; }));
    EXPECT_TRUE(readFile(historyPath()).contains("task_8"));
}

// Disposal shares the flush and the release of sleep prevention with a quit, but leaves the window
// alone.
TEST_F(ProviderQuitTest, DisposeFlushesAndStopsTheProviderServices) {
    ASSERT_TRUE(provider->clipboardMonitor->isRunning());
    provider->dispose();
    EXPECT_FALSE(provider->clipboardMonitor->isRunning());
    EXPECT_FALSE(KeepAwakeService::isOn());
    EXPECT_FALSE(provider->history->hasPendingSave());
    EXPECT_TRUE(readFile(historyPath()).contains("task_8"));
    EXPECT_EQ(destroyed, 0) << "disposing does not end the program";
}

} // namespace
