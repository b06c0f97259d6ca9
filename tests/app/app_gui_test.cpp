#include "app/app.h"

#include <QQuickWindow>
#include <QWindow>

#include <map>
#include <stdexcept>

#include "app/notices.h"
#include "core/json.h"
#include "models/torrent_info.h"
#include "desktop/mini_window_service.h"
#include "desktop/single_instance_service.h"
#include "platform/single_instance.h"
#include "platform/window.h"
#include "providers/startup_fixture.h"
#include "support/event_loop.h"
#include "support/small_disk.h"
#include "support/virtual_time.h"
#include "support/x_display.h"
#include "desktop/tray_service.h"
#include "platform/tray.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

class AppWindowTest : public StartupFixture {
protected:
    void SetUp() override {
        StartupFixture::SetUp();
        QDir().mkpath(documents());
        runSync(provider->history->load(&provider->queue->tasks, [](qint64) {}));
        window = std::make_unique<QWindow>();
        window->resize(800, 500);
        window->show();
        MainWindow::set(window.get());
        app = std::make_unique<App>(provider.get(), &theme);
        app->initState(window.get());
    }
    void TearDown() override {
        app.reset();
        MainWindow::set(nullptr);
        window.reset();
        StartupFixture::TearDown();
    }

    // The close button, as the desktop reports it.
    void pressClose() { window->close(); }

    int toasts() const { return int(log.matching(q("Notification: Zorbel — ") + S::minimizedToTrayToast()).size()); }

    LogCapture log;
    std::unique_ptr<QWindow> window;
    std::unique_ptr<App> app;
};

// A tray icon that the test desktop shows (offscreen has no tray of its own).
struct ShownTray {
    ShownTray() {
        TrayService::instance().setIcon(std::make_unique<QtTrayIcon>(/*assumeAvailable=*/true));
        runSync(TrayService::instance().init());
    }
    ~ShownTray() { TrayService::instance().setIcon(TrayIcon::create()); }
};

// The provider's start waits for the window's first frame, so that a long history never holds back
// the first picture; a window that draws nothing (kept hidden) holds it back for a second of the
// clock at most. Either way it runs once.
TEST_F(AppWindowTest, TheStartComesAfterTheFirstFrameOrASecondAndOnce) {
    VirtualTime time(VirtualTime::Manual);
    {
        QQuickWindow hidden;
        int starts = 0;
        app->afterFirstFrame(&hidden, [&starts] { ++starts; });
        QCoreApplication::processEvents();
        Clock::advance(std::chrono::milliseconds(App::kFirstFrameWaitMs - 1));
        EXPECT_EQ(starts, 0);
        Clock::advance(std::chrono::milliseconds(1));
        EXPECT_EQ(starts, 1);
    }
    QQuickWindow shown;
    shown.resize(200, 100);
    int frames = 0;
    QObject::connect(&shown, &QQuickWindow::frameSwapped, &shown, [&frames] { ++frames; }, Qt::QueuedConnection);
    int starts = 0;
    const qint64 mark = Clock::monotonicMs();
    app->afterFirstFrame(&shown, [&starts] { ++starts; });
    EXPECT_EQ(starts, 0);
    shown.show();
    ASSERT_TRUE(waitUntil([&starts] { return starts == 1; }));
    EXPECT_EQ(VirtualTime::since(mark), 0) << "the frame started it, not the clock";
    const int framesBefore = frames;
    shown.update();
    ASSERT_TRUE(waitUntil([&] { return frames > framesBefore; }));
    Clock::advance(std::chrono::milliseconds(App::kFirstFrameWaitMs));
    QCoreApplication::processEvents();
    EXPECT_EQ(starts, 1);
}

TEST_F(AppWindowTest, CloseInTrayModeHidesEachTimeAndToastsOnce) {
    ASSERT_TRUE(provider->settings->minimizeToTray);
    ShownTray tray;
    ASSERT_TRUE(TrayService::instance().isShown());
    for (int round = 1; round <= 2; ++round) {
        window->show();
        ASSERT_TRUE(window->isVisible());
        pressClose();
        EXPECT_TRUE(waitUntil([this] { return !window->isVisible(); })) << "round " << round;
        EXPECT_TRUE(waitUntil([this] { return toasts() == 1; })) << "round " << round;
    }
    EXPECT_EQ(toasts(), 1);
    EXPECT_TRUE(app->trayToastShown);
    EXPECT_EQ(destroyed, 0) << "downloads go on";
    EXPECT_TRUE(window->handle()) << "the window is kept, only hidden";
    EXPECT_TRUE(prefs->contains(q("winW"))) << "the bounds are saved at the close";
}

TEST_F(AppWindowTest, CloseWithoutTrayWritesThePendingHistoryBeforeEnding) {
    provider->settings->minimizeToTray = false;
    addTask("late.zip");
    ASSERT_TRUE(provider->history->hasPendingSave());
    QByteArray writtenAtEnd;
    provider->destroyWindow = [this, &writtenAtEnd] {
        ++destroyed;
        writtenAtEnd = readFile(historyPath());
    };
    pressClose();
    EXPECT_TRUE(waitUntil([this] { return destroyed == 1; }));
    EXPECT_TRUE(writtenAtEnd.contains("task_1")) << "a task change inside the 800 ms save delay is not lost";
    EXPECT_FALSE(provider->history->hasPendingSave());
    EXPECT_EQ(toasts(), 0);
}

TEST_F(AppWindowTest, CloseInTrayModeWithoutATrayMinimisesAndTheDownloadsGoOn) {
    ASSERT_TRUE(provider->settings->minimizeToTray);
    // The desktop has no tray (plain X, GNOME without an indicator extension): no icon is shown.
    TrayService::instance().setIcon(TrayIcon::create());
    runSync(TrayService::instance().init());
    ASSERT_FALSE(TrayService::instance().isShown());
    inside(*provider).setReady(true);
    addTask("running.zip");
    inside(*provider).processQueue();
    ASSERT_EQ(provider->queue->tasks[0]->status, DownloadStatus::downloading);

    for (int round = 1; round <= 2; ++round) {
        pressClose();
        EXPECT_TRUE(waitUntil([this] { return bool(window->windowStates() & Qt::WindowMinimized); })) << "round " << round;
        EXPECT_TRUE(window->isVisible()) << "on the taskbar, not hidden where nothing could bring it back";
        EXPECT_EQ(destroyed, 0) << "the program goes on";
        EXPECT_EQ(provider->queue->tasks[0]->status, DownloadStatus::downloading) << "and so does the download";
        // A second start of Zorbel (or the taskbar) brings it back.
        MainWindow::surface();
        EXPECT_TRUE(waitUntil([this] { return !(window->windowStates() & Qt::WindowMinimized); })) << "round " << round;
    }
    EXPECT_EQ(toasts(), 0) << "no word of a tray that is not there";
}

// "Minimize to tray on close" on a desktop without a tray: a close with nothing to keep going ends
// the program, instead of leaving a minimised window that nothing would end.
TEST_F(AppWindowTest, CloseWithoutATrayAndNothingInHandEndsTheProgram) {
    ASSERT_TRUE(provider->settings->minimizeToTray);
    TrayService::instance().setIcon(TrayIcon::create());
    runSync(TrayService::instance().init());
    ASSERT_FALSE(TrayService::instance().isShown());
    inside(*provider).setReady(true);
    int asked = 0;
    QObject::connect(app.get(), &App::closeWithoutTrayAsked, app.get(), [&asked] { ++asked; });
    // Finished, failed and paused-by-the-user work keeps nothing going.
    addTask("done.zip");
    provider->queue->tasks[0]->status = DownloadStatus::completed;
    addTask("paused.zip"); // new tasks go first
    inside(*provider).processQueue();
    ASSERT_EQ(provider->queue->tasks[0]->status, DownloadStatus::downloading);
    provider->queue->pauseTask(provider->queue->tasks[0]->id);
    ASSERT_FALSE(provider->hasWorkInHand());
    pressClose();
    EXPECT_TRUE(waitUntil([this] { return destroyed == 1; })) << "the close ends the program";
    EXPECT_EQ(asked, 0) << "nothing to ask about";
    EXPECT_FALSE(provider->history->hasPendingSave()) << "the history is written first";
    EXPECT_EQ(toasts(), 0);
}

// The same close while a download runs: the screens are asked once; keeping the downloads going
// minimises the window, at once on every later close; quitting takes the tray's quit path.
TEST_F(AppWindowTest, CloseWithoutATrayWhileDownloadingAsksOnceThenMinimises) {
    TrayService::instance().setIcon(TrayIcon::create());
    runSync(TrayService::instance().init());
    ASSERT_FALSE(TrayService::instance().isShown());
    inside(*provider).setReady(true);
    addTask("running.zip");
    inside(*provider).processQueue();
    ASSERT_EQ(provider->queue->tasks[0]->status, DownloadStatus::downloading);
    int asked = 0;
    QObject::connect(app.get(), &App::closeWithoutTrayAsked, app.get(), [&asked] { ++asked; });

    pressClose();
    ASSERT_TRUE(waitUntil([&asked] { return asked == 1; }));
    test::spin(std::chrono::milliseconds(50));
    EXPECT_FALSE(window->windowStates() & Qt::WindowMinimized) << "the window waits for the answer";
    EXPECT_EQ(destroyed, 0);
    // No answer (the question dismissed): the next close asks again.
    pressClose();
    ASSERT_TRUE(waitUntil([&asked] { return asked == 2; }));

    app->answerCloseWithoutTray(false);
    EXPECT_TRUE(waitUntil([this] { return bool(window->windowStates() & Qt::WindowMinimized); }));
    EXPECT_EQ(provider->queue->tasks[0]->status, DownloadStatus::downloading) << "the download goes on";
    MainWindow::surface();
    ASSERT_TRUE(waitUntil([this] { return !(window->windowStates() & Qt::WindowMinimized); }));
    pressClose();
    EXPECT_TRUE(waitUntil([this] { return bool(window->windowStates() & Qt::WindowMinimized); })) << "told once";
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(toasts(), 0) << "no word of a tray that is not there";
}

TEST_F(AppWindowTest, CloseWithoutATrayWhileDownloadingCanQuit) {
    TrayService::instance().setIcon(TrayIcon::create());
    runSync(TrayService::instance().init());
    inside(*provider).setReady(true);
    addTask("running.zip");
    inside(*provider).processQueue();
    ASSERT_EQ(provider->queue->tasks[0]->status, DownloadStatus::downloading);
    int asked = 0;
    QObject::connect(app.get(), &App::closeWithoutTrayAsked, app.get(), [&asked] { ++asked; });
    pressClose();
    ASSERT_TRUE(waitUntil([&asked] { return asked == 1; }));
    app->answerCloseWithoutTray(true);
    EXPECT_TRUE(waitUntil([this] { return destroyed == 1; })) << "the program ends";
    EXPECT_TRUE(provider->queue->tasks[0]->isPaused) << "its download paused, to resume later";
    EXPECT_FALSE(provider->history->hasPendingSave());
}

// "Quit" in that question pauses all the work that made it ask, not only the transfers running this
// moment: a task waiting for a free slot or for its retry and the torrents (fetching a magnet's
// metadata, queued, downloading) are paused too, and the next start shows them all paused and
// starts none. Finished and failed work keeps its state.
TEST_F(AppWindowTest, QuitFromTheQuestionLeavesEveryKindOfWorkPausedForTheNextStart) {
    TrayService::instance().setIcon(TrayIcon::create());
    runSync(TrayService::instance().init());
    QDir().mkpath(downloads());
    prefs->setString(q("downloadDir"), downloads());
    prefs->setBool(q("browserIntegration"), false);
    prefs->flush();
    provider->settings->maxConcurrent = 1;
    inside(*provider).setReady(true);
    addTask("failed.zip");
    provider->queue->tasks[0]->status = DownloadStatus::error;
    addTask("done.zip");
    provider->queue->tasks[0]->status = DownloadStatus::completed;
    addTask("retrying.zip");
    provider->queue->tasks[0]->retryCount = 1;
    provider->queue->tasks[0]->errorMessage = S::retryProgress(1, 3);
    addTask("waiting.zip");
    addTask("running.zip");
    inside(*provider).processQueue();
    ASSERT_EQ(provider->queue->tasks[0]->status, DownloadStatus::downloading);
    ASSERT_EQ(provider->queue->tasks[1]->status, DownloadStatus::queued);
    ASSERT_EQ(provider->queue->tasks[2]->status, DownloadStatus::queued);
    const std::pair<const char *, TorrentStatus> torrentCases[] = {
        {"fetching", TorrentStatus::fetching},   {"queued", TorrentStatus::queued},
        {"downloading", TorrentStatus::downloading}, {"completed", TorrentStatus::completed},
        {"error", TorrentStatus::error}};
    for (const auto &[name, status] : torrentCases) {
        auto torrent = std::make_shared<TorrentInfo>(TorrentInfo::fromJson(
            Json{{"id", std::string(40, name[0]) + name}, {"name", name}, {"status", "paused"}}));
        torrent->status = status;
        provider->torrents << torrent;
    }
    int asked = 0;
    QObject::connect(app.get(), &App::closeWithoutTrayAsked, app.get(), [&asked] { ++asked; });
    pressClose();
    ASSERT_TRUE(waitUntil([&asked] { return asked == 1; }));
    app->answerCloseWithoutTray(true);
    ASSERT_TRUE(waitUntil([this] { return destroyed == 1; }));
    // The torrents' own updates write their list at each change; the last one, here.
    provider->history->saveTorrents(provider->torrents);

    // The next start.
    const int runsBefore = int(started.size());
    auto next = std::make_unique<DownloadProvider>(&theme, DownloadProviderParts{.runs = &runs});
    next->destroyWindow = [] {};
    runSync(next->initialize());
    ASSERT_EQ(next->queue->tasks.size(), 5);
    std::map<QString, DownloadTask *> byName;
    for (const auto &task : next->queue->tasks) byName[task->info.title] = task.get();
    for (const char *name : {"running.zip", "waiting.zip", "retrying.zip"}) {
        ASSERT_TRUE(byName.count(q(name))) << name;
        EXPECT_TRUE(byName[q(name)]->isPaused) << name << " comes back paused";
        EXPECT_EQ(byName[q(name)]->status, DownloadStatus::queued) << name;
    }
    EXPECT_EQ(byName[q("done.zip")]->status, DownloadStatus::completed);
    EXPECT_EQ(byName[q("failed.zip")]->status, DownloadStatus::error);
    EXPECT_FALSE(byName[q("failed.zip")]->isPaused);
    EXPECT_EQ(int(started.size()), runsBefore) << "the next start runs none of them";
    EXPECT_FALSE(next->hasWorkInHand());
    std::map<QString, TorrentStatus> torrents;
    for (const auto &torrent : next->torrents) torrents[torrent->name] = torrent->status;
    EXPECT_EQ(torrents[q("fetching")], TorrentStatus::paused);
    EXPECT_EQ(torrents[q("queued")], TorrentStatus::paused);
    EXPECT_EQ(torrents[q("downloading")], TorrentStatus::paused);
    EXPECT_EQ(torrents[q("completed")], TorrentStatus::completed);
    EXPECT_EQ(torrents[q("error")], TorrentStatus::error);
    next->dispose();
}

// The same close while the mini form shows: the question is asked in the full window (a 320 × 120
// strip has no room for it), and keeping the downloads going leaves them running.
TEST_F(AppWindowTest, CloseWithoutATrayFromTheMiniFormAsksInTheFullWindow) {
    TrayService::instance().setIcon(TrayIcon::create());
    runSync(TrayService::instance().init());
    inside(*provider).setReady(true);
    provider->settings->floatingWindow = true;
    addTask("running.zip");
    inside(*provider).processQueue();
    ASSERT_EQ(provider->queue->tasks[0]->status, DownloadStatus::downloading);
    runSync(MiniWindowService::instance().show());
    ASSERT_TRUE(MiniWindowService::instance().visible());
    bool miniWhenAsked = true;
    int asked = 0;
    QObject::connect(app.get(), &App::closeWithoutTrayAsked, app.get(), [&] {
        ++asked;
        miniWhenAsked = MiniWindowService::instance().visible();
    });
    pressClose();
    ASSERT_TRUE(waitUntil([&asked] { return asked == 1; }));
    EXPECT_FALSE(miniWhenAsked) << "the full window is back before the question";
    EXPECT_EQ(window->minimumSize(), QSize(App::kMinimumWidth, App::kMinimumHeight));
    // Minimised, which with the mini form on shows the mini form again.
    app->answerCloseWithoutTray(false);
    EXPECT_TRUE(waitUntil([] { return MiniWindowService::instance().visible(); }));
    EXPECT_EQ(provider->queue->tasks[0]->status, DownloadStatus::downloading) << "the download goes on";
    EXPECT_EQ(destroyed, 0);
    runSync(MiniWindowService::instance().close());
}

// A download restored from the history at start and running again is work in hand like one
// started in this session: the close asks too.
TEST_F(AppWindowTest, CloseWithoutATrayWhileARestoredDownloadRunsAsks) {
    ASSERT_TRUE(provider->settings->minimizeToTray);
    TrayService::instance().setIcon(TrayIcon::create());
    QDir().mkpath(downloads());
    prefs->setString(q("downloadDir"), downloads());
    prefs->setBool(q("browserIntegration"), false);
    prefs->flush();
    QFile stored(historyPath());
    ASSERT_TRUE(stored.open(QIODevice::WriteOnly));
    stored.write(R"([{"id":"task_3","url":"https://example.com/big.iso",)"
                 R"("info":{"id":"big","title":"big.iso","isDirect":true},"formatSelector":"direct",)"
                 R"("status":"downloading","progress":12.5,"type":"http"}])");
    stored.close();
    runSync(provider->initialize());
    ASSERT_FALSE(TrayService::instance().isShown());
    ASSERT_EQ(provider->queue->tasks.size(), 1);
    ASSERT_EQ(provider->queue->tasks[0]->status, DownloadStatus::downloading);
    ASSERT_TRUE(started.contains(q("task_3"))) << "the restored download runs";
    int asked = 0;
    QObject::connect(app.get(), &App::closeWithoutTrayAsked, app.get(), [&asked] { ++asked; });

    pressClose();
    EXPECT_TRUE(waitUntil([&] { return asked == 1 || destroyed > 0; }));
    EXPECT_EQ(asked, 1) << "the question comes";
    EXPECT_EQ(destroyed, 0) << "the program does not end under the running download";
    EXPECT_EQ(provider->queue->tasks[0]->status, DownloadStatus::downloading);
}

// A close in the moments after the first frame, before the start-up has read the settings, the
// stored downloads and the tray, is decided once it has: on a desktop without a tray the stored
// running download brings the question, with a tray the window goes there. It never ends the
// program on a guess.
TEST_F(AppWindowTest, ACloseBeforeTheStartUpHasReadTheHistoryIsDecidedAfterIt) {
    struct Case {
        const char *name;
        bool trayOnDesktop;
        // A start-up that fails after the list was read: nothing starts in this run, so nothing
        // is in hand and the close ends the program.
        bool failsAfterTheList;
    };
    for (const Case c : {Case{"no tray", false, false}, Case{"a tray", true, false}, Case{"a failed start", false, true}}) {
        SCOPED_TRACE(c.name);
        auto second = std::make_unique<DownloadProvider>(&theme, DownloadProviderParts{.runs = &runs});
        int ended = 0;
        second->destroyWindow = [&ended] { ++ended; };
        // The icon the desktop offers; shown only once the start-up has set the tray up.
        TrayService::instance().setIcon(c.trayOnDesktop ? std::unique_ptr<TrayIcon>(std::make_unique<QtTrayIcon>(true))
                                                        : TrayIcon::create());
        QDir().mkpath(downloads());
        prefs->setString(q("downloadDir"), downloads());
        prefs->setBool(q("browserIntegration"), false);
        prefs->flush();
        const QByteArray storedList = R"([{"id":"task_3","url":"https://example.com/big.iso",)"
                                      R"("info":{"id":"big","title":"big.iso","isDirect":true},"formatSelector":"direct",)"
                                      R"("status":"downloading","progress":12.5,"type":"http"}])";
        QFile stored(historyPath());
        ASSERT_TRUE(stored.open(QIODevice::WriteOnly | QIODevice::Truncate));
        stored.write(storedList);
        stored.close();
        App early(second.get(), &theme);
        early.initState(window.get());
        int asked = 0;
        QObject::connect(&early, &App::closeWithoutTrayAsked, &early, [&asked] { ++asked; });
        bool closedEarly = false;
        inside(*second).setStepProbe([&](const QString &step) {
            if (c.failsAfterTheList && step == q("initialize 5")) throw std::runtime_error("torrent history unreadable");
            if (step != q("initialize 1") || closedEarly) return;
            closedEarly = true;
            ASSERT_TRUE(second->queue->tasks.isEmpty()) << "the history is not read yet";
            pressClose();
        });
        window->show();
        if (c.failsAfterTheList) EXPECT_THROW(runSync(early.startUp({})), std::runtime_error);
        else runSync(early.startUp({}));
        ASSERT_TRUE(closedEarly);
        EXPECT_TRUE(waitUntil([&] { return asked > 0 || ended > 0 || !window->isVisible(); }));
        if (c.failsAfterTheList) {
            EXPECT_EQ(ended, 1) << "nothing runs in this run: the close ends it";
            EXPECT_EQ(asked, 0) << "no word of downloads that will not run";
            EXPECT_TRUE(readFile(historyPath()).contains("task_3")) << "the stored list is kept";
            early.dispose();
            second->dispose();
            resetServices();
            continue;
        }
        EXPECT_EQ(ended, 0) << "the program does not end under the stored running download";
        if (c.trayOnDesktop) {
            EXPECT_EQ(asked, 0) << "the tray is there: no word of one missing";
            EXPECT_FALSE(window->isVisible()) << "the window went to the tray";
        } else {
            EXPECT_EQ(asked, 1) << "the question comes";
        }
        ASSERT_EQ(second->queue->tasks.size(), 1);
        EXPECT_EQ(second->queue->tasks[0]->status, DownloadStatus::downloading) << "and the download runs";
        EXPECT_TRUE(readFile(historyPath()).contains("task_3")) << "the stored list is kept";
        early.dispose();
        second->dispose();
        runSync(TrayService::instance().dispose());
        resetServices();
    }
    TrayService::instance().setIcon(TrayIcon::create());
}

// A stored list torn by a crash (or emptied) starts the program with no downloads: the screen says
// which file could not be read and that it is kept, rather than showing an empty list without a
// word; the file stays as it was.
TEST_F(AppWindowTest, AStoredListThatCannotBeReadIsToldAtStart) {
    S::setLanguage(AppLang::en);
    prefs->setBool(q("browserIntegration"), false);
    prefs->flush();
    const QByteArray torn = R"([{"id":"task_3","url":"https://example.com/big.iso","info":{"id":"b)";
    QFile stored(historyPath());
    ASSERT_TRUE(stored.open(QIODevice::WriteOnly));
    stored.write(torn);
    stored.close();
    runSync(provider->initialize());
    EXPECT_TRUE(provider->queue->tasks.isEmpty());
    const QString shown = Notices::instance().currentText();
    EXPECT_TRUE(shown.startsWith(q("The saved list ") + QDir::toNativeSeparators(historyPath()) + q(" could not be read (")))
        << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(q("); it is kept aside in its folder"))) << shown.toStdString();
    EXPECT_EQ(Notices::instance().durationMs(), Notices::kProblemMs);
    EXPECT_EQ(readFile(historyPath()), torn);
    Notices::instance().hide();
}

// Settings or a download list that cannot be written are told on the screen, with the folder
// and the reason: the settings would be lost at the end of the run, a finished download fetched
// again at the next start.
TEST_F(AppWindowTest, AFailedSaveIsShownWithTheFolderAndTheReason) {
    SmallDisk disk(1 << 20);
    ZORBEL_NEEDS_SMALL_DISK(disk);
    S::setLanguage(AppLang::en);
    QDir().mkpath(disk.filePath(q("Zorbel")));
    ASSERT_TRUE(disk.setReadOnly());
    const QString reason = q("Read-only file system");

    provider->history->historyFile = disk.filePath(q("download_history.json"));
    addTask("finished.zip");
    provider->history->flush(&provider->queue->tasks);
    EXPECT_EQ(Notices::instance().currentText(), S::saveHistoryFailed(disk.path(), reason));
    EXPECT_EQ(Notices::instance().durationMs(), Notices::kProblemMs);

    FilePreferences stored(disk.filePath(q("Zorbel/preferences.ini")));
    stored.setBool(q("isDark"), false);
    EXPECT_TRUE(waitUntil([&] { return Notices::instance().currentText() == S::saveSettingsFailed(disk.filePath(q("Zorbel")), reason); }))
        << Notices::instance().currentText().toStdString();
    EXPECT_TRUE(Notices::instance().currentText().startsWith(q("Settings could not be saved in ")));
    Notices::instance().hide();
    ASSERT_TRUE(disk.setReadOnly(false));
}

TEST(AppWindowOnADisplay, CloseWithoutATrayIconifiesTheWindowUnderAWindowManager) {
    if (!XDisplay::have({q("Xvfb"), q("xdpyinfo"), q("openbox"), q("xprop")})) GTEST_SKIP() << "Xvfb, openbox or xprop missing";
    XDisplay display(XDisplay::With::windowManager);
    ASSERT_TRUE(display.up());
    display.runChild(q("AppWindowTest"), q("Child_CloseWithoutATrayOnADisplay"));
}

TEST_F(AppWindowTest, DISABLED_Child_CloseWithoutATrayOnADisplay) {
    // Plain X with a window manager and no tray: the window manager's own view of the window.
    ASSERT_TRUE(waitUntil([this] { return window->isExposed(); }));
    TrayService::instance().setIcon(TrayIcon::create());
    runSync(TrayService::instance().init());
    ASSERT_FALSE(TrayService::instance().isShown());
    // A download runs (with nothing to keep going, the close ends the program).
    inside(*provider).setReady(true);
    addTask("running.zip");
    inside(*provider).processQueue();
    ASSERT_EQ(provider->queue->tasks[0]->status, DownloadStatus::downloading);
    const QString id = QString::number(window->winId());
    auto wmState = [&id] { return XDisplay::probe(q("xprop"), {q("-id"), id, q("WM_STATE")}).second; };
    ASSERT_TRUE(waitUntil([&] { return wmState().contains("Normal"); })) << wmState().toStdString();

    pressClose();
    EXPECT_TRUE(waitUntil([&] { return wmState().contains("Iconic"); })) << wmState().toStdString();
    EXPECT_EQ(destroyed, 0);
    MainWindow::surface();
    EXPECT_TRUE(waitUntil([&] { return wmState().contains("Normal"); })) << wmState().toStdString();
}

// Every way the program ends stops the hand-over of links from later copies at its start: a link
// handed to a copy that is ending would go down with it, while the later copy ended as if it had
// been taken. Refused, the later copy waits for the end and handles the link itself.
TEST_F(AppWindowTest, AProgramThatIsEndingTakesNoLinkFromALaterCopy) {
    enum class Way { quit, closeThatEnds, questionsQuit };
    const std::pair<const char *, Way> cases[] = {
        {"the tray's quit or a termination request", Way::quit},
        {"the close that ends the program", Way::closeThatEnds},
        {"the question's Quit", Way::questionsQuit},
    };
    test::VirtualTime time; // the later copy's tries
    TrayService::instance().setIcon(TrayIcon::create());
    runSync(TrayService::instance().init());
    inside(*provider).setReady(true);
    addTask("running.zip");
    inside(*provider).processQueue();
    ASSERT_EQ(provider->queue->tasks[0]->status, DownloadStatus::downloading);
    for (const auto &[name, way] : cases) {
        SCOPED_TRACE(name);
        QTemporaryDir runtime;
        const QString channel = q("zorbel_single_instance");
        SingleInstanceService::setChannel(std::make_shared<LocalSocketChannel>(channel, runtime.path()));
        QList<QStringList> taken;
        runSync(SingleInstanceService::init({}, [&taken](QStringList args) -> QCoro::Task<void> {
            taken << args;
            co_return;
        }));
        SingleInstanceService::setSurfaceWindow([]() -> QCoro::Task<void> { co_return; });
        LocalSocketChannel later(channel, runtime.path());
        ASSERT_FALSE(later.claim());
        ASSERT_TRUE(runSync(later.hand({q("magnet:?xt=urn:btih:before")})));
        ASSERT_TRUE(waitUntil([&taken] { return taken.size() == 1; })) << "a running copy takes links";

        const int endsBefore = destroyed;
        switch (way) {
        case Way::quit: detach(provider->quitApp(), q("quit")); break;
        case Way::closeThatEnds:
            provider->settings->minimizeToTray = false;
            pressClose();
            break;
        case Way::questionsQuit:
            QObject::connect(app.get(), &App::closeWithoutTrayAsked, app.get(), [this] { app->answerCloseWithoutTray(true); });
            pressClose();
            break;
        }
        ASSERT_TRUE(waitUntil([&] { return destroyed > endsBefore; }));
        EXPECT_FALSE(runSync(later.hand({q("magnet:?xt=urn:btih:after")}))) << "the later copy is not told it was taken";
        test::spin(std::chrono::milliseconds(20));
        EXPECT_EQ(taken.size(), 1) << "nothing goes to a copy that is ending";
        EXPECT_FALSE(later.claim()) << "the profile stays the ending copy's until it is gone";
        SingleInstanceService::reset();
        // The next case's program.
        provider->queue->tasks[0]->isPaused = false;
        app->keepRunningWithoutTray = false;
        provider->settings->minimizeToTray = true;
        QObject::disconnect(app.get(), &App::closeWithoutTrayAsked, nullptr, nullptr);
    }
}

TEST_F(AppWindowTest, AfterDisposeTheCloseButtonIsTheWindowsOwn) {
    app->dispose();
    pressClose();
    test::spin(std::chrono::milliseconds(50));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(toasts(), 0);
}

TEST_F(AppWindowTest, MinimiseShowsTheMiniFormOnlyWhileADownloadRuns) {
    struct Case {
        bool floating;
        bool running;
        bool pausedByUser;
        bool mini;
    };
    inside(*provider).setReady(true);
    for (const Case c : {Case{true, false, false, false}, Case{true, true, true, false}, Case{false, true, false, false},
                         Case{true, true, false, true}}) {
        provider->settings->floatingWindow = c.floating;
        if (c.running) {
            addTask("running.zip");
            inside(*provider).processQueue();
            ASSERT_EQ(provider->queue->tasks[0]->status, DownloadStatus::downloading);
            if (c.pausedByUser) provider->queue->pauseTask(provider->queue->tasks[0]->id);
        }
        window->showNormal();
        window->showMinimized();
        test::spin(std::chrono::milliseconds(50));
        EXPECT_EQ(MiniWindowService::instance().visible(), c.mini)
            << c.floating << c.running << c.pausedByUser;
        if (!c.mini) {
            EXPECT_TRUE(window->windowStates() & Qt::WindowMinimized) << "the window is left as it is";
        }
        runSync(MiniWindowService::instance().close());
        provider->queue->tasks.clear();
    }
}

TEST(AppWindowOptions, LeaveAnySpecialStateThenSetSizeMinimumAndTitle) {
    for (Qt::WindowState state : {Qt::WindowNoState, Qt::WindowMinimized, Qt::WindowMaximized, Qt::WindowFullScreen}) {
        QWindow window;
        window.resize(300, 200);
        window.setWindowStates(state);
        App::applyWindowOptions(&window);
        EXPECT_EQ(window.windowStates(), Qt::WindowNoState) << state;
        EXPECT_EQ(window.size(), QSize(860, 600)) << state;
        EXPECT_EQ(window.minimumSize(), QSize(700, 500)) << state;
        EXPECT_EQ(window.title(), QStringLiteral("Zorbel")) << state;
    }
}

class StartProviderTest : public StartupFixture {
protected:
    void SetUp() override {
        StartupFixture::SetUp();
        seedStoredUser();
    }
    struct Seen {
        QStringList args;
        bool ready = false;
        int tasks = 0;
    };
    std::function<bool(QStringList)> recorder() {
        return [this](QStringList args) {
            handled.push_back({args, provider->ready, int(provider->queue->tasks.size())});
            return true;
        };
    }
    std::vector<Seen> handled;
};

TEST_F(StartProviderTest, ArgumentsGoToTheProviderOnlyAfterInitialize) {
    inside(*provider).setStepProbe([this](const QString &step) {
        if (step == q("initialize 16")) {
            EXPECT_TRUE(handled.empty()) << "not before the last step";
        }
    });
    runSync(App::startProvider(provider.get(), {q("https://example.com/b.zip")}, recorder()));
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].args, QStringList{q("https://example.com/b.zip")});
    EXPECT_TRUE(handled[0].ready);
    EXPECT_EQ(handled[0].tasks, 1) << "the link meets a queue that already holds the loaded history";
}

TEST_F(StartProviderTest, NoArgumentsOrAFailedStartUpHandNothing) {
    runSync(App::startProvider(provider.get(), {}, recorder()));
    EXPECT_TRUE(handled.empty());

    auto second = std::make_unique<DownloadProvider>(&theme);
    inside(*second).setStepProbe([](const QString &step) {
        if (step == q("initialize 5")) throw std::runtime_error("torrent history unreadable");
    });
    EXPECT_THROW(runSync(App::startProvider(second.get(), {q("magnet:?xt=urn:btih:x")}, recorder())), std::runtime_error);
    EXPECT_TRUE(handled.empty());
    EXPECT_FALSE(second->ready);
}

} // namespace
