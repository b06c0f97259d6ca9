// The provider's desktop side: the tray tooltip and keep-awake, the mini window, raising the window
// and the browser hand-off. A QApplication runs (the tray icon needs one) on the offscreen desktop.

#include <QTcpServer>
#include <QWindow>

#include "core/preferences.h"
#include "desktop/keep_awake_service.h"
#include "desktop/mini_window_service.h"
#include "desktop/notification_service.h"
#include "desktop/tray_service.h"
#include "platform/keep_awake.h"
#include "platform/notifications.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "platform/window_actions.h"
#include "providers/provider_stand_ins.h"
#include "desktop/browser_bridge_service.h"
#include "services/cookie_store.h"
#include "services/youtube_service.h"
#include "support/log_capture.h"
#include "support/test_http_server.h"
#include "youtube_client/fake_youtube_site.h"
#include "youtube_client/youtube_client_settings.h"

// Readable failure messages.
inline void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }

using namespace zorbel;
using namespace zorbel::test;
using namespace std::chrono_literals;

namespace {

// Stands in for logind, which does not run on the test machine: counts what it is asked.
class CountingInhibitor : public SleepInhibitor {
public:
    // Both counters live in the fixture and are reached by pointer, so a test can still read them
    // after the service has taken ownership of this object.
    explicit CountingInhibitor(int *inhibits, int *releases) : _inhibits(inhibits), _releases(releases) {}
    bool inhibit() override {
        ++*_inhibits;
        return true;
    }
    void release() override { ++*_releases; }

private:
    int *_inhibits;
    int *_releases;
};

// Stands in for the desktop's notification server (none runs here): keeps each toast as handed over.
class RecordingNotifier : public Notifier {
public:
    explicit RecordingNotifier(QStringList *toasts) : _toasts(toasts) {}
    bool available() override { return true; }
    // The two strings are taken by value, so the coroutine holds its own copies however long the
    // caller's last.
    QCoro::Task<void> notify(QString title, QString body) override {
        *_toasts << title + q(" | ") + body;
        // Nothing is awaited here, but this keyword is what makes the function a coroutine and
        // gives the caller its task.
        co_return;
    }

private:
    QStringList *_toasts;
};

// The real window actions, with a log of the steps and a focus step that can be made to fail.
class ObservedWindowActions : public WindowActions {
public:
    // The log is the fixture's, not this object's, so a test can swap in another instance and go
    // on reading the same list.
    explicit ObservedWindowActions(QStringList *steps, bool failFocus) : _steps(steps), _failFocus(failFocus) {}
    void restore() override {
        *_steps << q("restore");
        // Each override logs first and then runs the real step, so a step that throws still leaves
        // its entry.
        WindowActions::restore();
    }
    void show() override {
        *_steps << q("show");
        WindowActions::show();
    }
    // One method gives two different entries: "topmost" for true and "untop" for false, so the log
    // shows that the window was put on top and then let go again.
    void setAlwaysOnTop(bool on) override {
        *_steps << (on ? q("topmost") : q("untop"));
        WindowActions::setAlwaysOnTop(on);
    }
    void focus() override {
        *_steps << q("focus");
        // Thrown after the log entry and before the real focus: "focus" appears in the steps
        // although the window was never asked to take it.
        if (_failFocus) throw AppError(q("the window manager said no"));
        WindowActions::focus();
    }

private:
    QStringList *_steps;
    bool _failFocus;
};

class DesktopSync : public ProviderFixture {
protected:
    void SetUp() override {
        // The base is set up first and torn down last, so all that is installed here lives within
        // its lifetime.
        ProviderFixture::SetUp();
        prefs = std::make_shared<FilePreferences>(temp.filePath(q("config/preferences.ini")));
        Preferences::setInstance(prefs);
        // The store is shared by the whole process; a cookie left by an earlier test would upset
        // the checks on its size.
        CookieStore::instance().clearAll();
        // The icon has to be in place before init(), which sets the tray up with it.
        TrayService::instance().setIcon(std::make_unique<QtTrayIcon>(/*assumeAvailable=*/true));
        runSync(TrayService::instance().init());
        // A failed ASSERT in SetUp keeps the test body from running, so no test compares tooltips
        // of a tray that never came up.
        ASSERT_TRUE(TrayService::instance().isSetUp());
        KeepAwakeService::setInhibitor(std::make_unique<CountingInhibitor>(&inhibits, &releases));
        NotificationService::setNotifier(std::make_unique<RecordingNotifier>(&toasts));
        WindowActions::set(std::make_unique<ObservedWindowActions>(&steps, false));
        window.resize(860, 600);
        // Only the address is handed over and the window stays a fixture member, which is why
        // TearDown has to clear it.
        MainWindow::set(&window);
    }
    void TearDown() override {
        // The mini window goes first, while the main window and its actions are still registered:
        // leaving the mini form runs window steps of its own.
        runSync(MiniWindowService::instance().close());
        MainWindow::set(nullptr);
        WindowActions::set(nullptr);
        KeepAwakeService::setInhibitor(nullptr);
        NotificationService::setNotifier(nullptr);
        TrayService::instance().setIcon(nullptr);
        CookieStore::instance().clearAll();
        Preferences::setInstance(nullptr);
        ProviderFixture::TearDown();
    }

    // A task of the queue in a given state.
    std::shared_ptr<DownloadTask> task(const char *title, DownloadStatus status, double percent, bool userPaused = false,
                                       const char *speed = "") {
        auto t = addTask(title);
        // The state is written straight into the fields, so a test gets a task at, say, 40 %
        // without a transfer that has to reach it.
        t->status = status;
        t->progress = percent;
        t->isPaused = userPaused;
        t->speed = q(speed);
        return t;
    }
    std::shared_ptr<TorrentInfo> torrent(const char *name, TorrentStatus status, double percent, const char *speed = "") {
        auto t = std::make_shared<TorrentInfo>(TorrentInfo::Required{.id = q(name), .name = q(name), .totalSize = 0, .files = {},
                                                                     .trackers = {}, .status = status, .outputDir = downloadDir()});
        t->progress = percent;
        t->speed = q(speed);
        // Torrents are appended, so the first one a test makes is the first in the provider's
        // list, the one whose speed the tooltip may show.
        provider->torrents << t;
        return t;
    }
    // A sync as the program makes it, past the tray's 1.5 s between changes.
    QString sync() {
        // The program's clock is moved rather than waited for. Without this step a second sync in
        // the same test would fall within the tray's interval and the tooltip could still be the
        // earlier one.
        Clock::advance(2s);
        inside(*provider).syncForegroundService();
        return TrayService::instance().toolTip();
    }

    std::shared_ptr<FilePreferences> prefs;
    QWindow window;
    int inhibits = 0;
    int releases = 0;
    QStringList toasts;
    // One entry for each step in call order. A single raise of the window gives five (restore,
    // show, topmost, focus, untop), so tests that only need the number of raises check for 5 or
    // 10.
    QStringList steps;
};

} // namespace

TEST_F(DesktopSync, TheTooltipSumsUpTheActiveTasksAndTorrents) {
    // With no active work the tooltip is the program's name alone; later tests use this text as
    // the sign that nothing counts as active.
    EXPECT_EQ(sync(), q("Zorbel"));

    auto t = task("a", DownloadStatus::downloading, 40);
    auto tor = torrent("t", TorrentStatus::downloading, 60);
    // Tasks and torrents share one count and one plain average: (40 + 60) / 2 = 50.
    EXPECT_EQ(sync(), q("Downloading 2 · 50%"));

    // 1572864 / 1024 / 1024 = 1.5, hence "1.5 MB/s". The torrent's 3072 is 3 KB/s and must not
    // show while a task has a speed.
    t->takeFigures(DownloadProgress::running(40, 0, 0, 1572864, std::nullopt));
    tor->setSpeed(3072);
    EXPECT_EQ(sync(), q("Downloading 2 · 50% · 1.5 MB/s")) << "the tasks' summed speed comes first";

    t->clearSpeedAndEta();
    EXPECT_EQ(sync(), q("Downloading 2 · 50% · 3 KB/s")) << "without a task speed, the first torrent's";
    // With both speeds gone the tooltip falls back to two parts, as the next check expects.
    tor->speed.clear();

    // Halves of a percent go up; merging counts, as does a fetching torrent.
    t->status = DownloadStatus::merging;
    // The two values are chosen to meet at a half: (1 + 2) / 2 = 1.5, shown as 2 %.
    t->progress = 1;
    t->speed.clear();
    tor->status = TorrentStatus::fetching;
    tor->progress = 2;
    EXPECT_EQ(sync(), q("Downloading 2 · 2%"));

    // Nearly done is not done: a join near its end and a torrent with its last block to come.
    t->progress = 99.6;
    // (99.6 + 99.8) / 2 = 99.7 would round to 100, so the shown figure is held at 99 while work is
    // still active.
    tor->progress = 99.8;
    EXPECT_EQ(sync(), q("Downloading 2 · 99%"));
}

TEST_F(DesktopSync, OnlyTorrentsShowTheFirstTorrentsSpeedWhenItHasOne) {
    auto first = torrent("first", TorrentStatus::downloading, 10);
    torrent("second", TorrentStatus::downloading, 30, "2.0 MB/s");
    // If this one counted, the text would be 3 items at (10 + 30 + 100) / 3, about 47 %, instead
    // of 2 at 20 %.
    torrent("done", TorrentStatus::completed, 100, "9 MB/s"); // not active
    EXPECT_EQ(sync(), q("Downloading 2 · 20%")) << "the first torrent has no speed: two parts";
    // Only the first active torrent is asked for a speed; the second one's 2.0 MB/s is neither
    // added nor used in its place.
    first->speed = q("700 KB/s");
    EXPECT_EQ(sync(), q("Downloading 2 · 20% · 700 KB/s"));
}

TEST_F(DesktopSync, KeepAwakeFollowsActiveWorkAndAUserPauseIsNotActive) {
    auto t = task("a", DownloadStatus::downloading, 10);
    sync();
    EXPECT_TRUE(KeepAwakeService::isOn());
    // The count is checked beside isOn(), since the flag alone would not show a repeated request
    // to the system.
    EXPECT_EQ(inhibits, 1);
    sync();
    EXPECT_EQ(inhibits, 1) << "the system is asked only when the state changes";

    t->isPaused = true; // paused by the user: the task holds no slot and keeps nothing awake
    EXPECT_EQ(sync(), q("Zorbel"));
    EXPECT_FALSE(KeepAwakeService::isOn());
    EXPECT_EQ(releases, 1);

    // Statuses outside downloading, merging and paused never count.
    t->isPaused = false;
    for (DownloadStatus s : {DownloadStatus::queued, DownloadStatus::scheduled, DownloadStatus::completed, DownloadStatus::error,
                             DownloadStatus::cancelled}) {
        t->status = s;
        EXPECT_EQ(sync(), q("Zorbel"));
        EXPECT_FALSE(KeepAwakeService::isOn());
    }
    // The engines' own paused status (not the user's flag) still counts as running.
    t->status = DownloadStatus::paused;
    // Same task and same 10 % as at the start: the work counts again as soon as the status is one
    // of the active ones.
    EXPECT_EQ(sync(), q("Downloading 1 · 10%"));
    EXPECT_TRUE(KeepAwakeService::isOn());
}

TEST_F(DesktopSync, TheMiniWindowShowsTheFirstUnpausedDownloadElseTheLastRunningOne) {
    // syncMiniWindow() acts only while this setting is on; the next test covers the other case.
    provider->settings->floatingWindow = true;
    runSync(MiniWindowService::instance().show());
    auto older = task("older", DownloadStatus::downloading, 30, false, "1 MB/s");
    // The newer task stands before the older one in the list, so it would be chosen if the user's
    // pause did not make the search pass over it.
    auto newer = task("newer", DownloadStatus::downloading, 70, /*userPaused=*/true);
    newer->customName = q("My name");
    inside(*provider).syncMiniWindow();
    // This is a copy of the state at this moment, so it has to be read again after every sync.
    MiniProgress shown = MiniWindowService::instance().progress();
    EXPECT_EQ(shown.id, older->id);
    EXPECT_EQ(shown.title, q("older"));
    EXPECT_EQ(shown.speed, q("1 MB/s"));
    EXPECT_DOUBLE_EQ(shown.percent, 30);
    EXPECT_FALSE(shown.paused);

    // All paused: the last running one in list order (the oldest), shown paused, with no speed
    // (its transfer's last speed is no longer true).
    older->isPaused = true;
    // Both tasks are now paused by the user but still have the downloading status, so they count
    // as running and the fallback picks the last of them.
    inside(*provider).syncMiniWindow();
    shown = MiniWindowService::instance().progress();
    EXPECT_EQ(shown.id, older->id);
    EXPECT_TRUE(shown.paused);
    EXPECT_EQ(shown.speed, QString());

    // A task in the engines' paused status counts as paused too; its custom name is its title.
    older->status = DownloadStatus::completed;
    // The flag is off here, so the paused state expected below can come only from the status.
    newer->isPaused = false;
    newer->status = DownloadStatus::paused;
    inside(*provider).syncMiniWindow();
    shown = MiniWindowService::instance().progress();
    EXPECT_EQ(shown.id, newer->id);
    EXPECT_EQ(shown.title, q("My name"));
    EXPECT_TRUE(shown.paused);

    // Nothing running: the mini window closes.
    newer->status = DownloadStatus::completed;
    inside(*provider).syncMiniWindow();
    // The sync starts the close without waiting for it, so the window may still be visible when
    // the call returns.
    EXPECT_TRUE(waitUntil([] { return !MiniWindowService::instance().visible(); }));
}

TEST_F(DesktopSync, WithTheFloatingWindowOffTheMiniWindowIsNeitherUpdatedNorClosed) {
    provider->settings->floatingWindow = false;
    runSync(MiniWindowService::instance().show());
    // The whole progress value is kept, so a change in any compared field would show, not just a
    // new percentage.
    const MiniProgress before = MiniWindowService::instance().progress();
    task("a", DownloadStatus::downloading, 55);
    inside(*provider).syncForegroundService();
    EXPECT_EQ(MiniWindowService::instance().progress(), before);
    // An empty queue is what closes the mini window when the setting is on, as the test above
    // shows.
    provider->queue->tasks.clear();
    inside(*provider).syncForegroundService();
    // There is no event to wait for when nothing should happen; the pause gives a late close time
    // to run before the check.
    spin(50ms);
    EXPECT_TRUE(MiniWindowService::instance().visible());
}

TEST_F(DesktopSync, RaisingTheWindowRunsItsStepsInOrderAndAFailedStepDoesNotStopTheOthers) {
    // Takes the place of the fixture's actions but writes to the same list.
    WindowActions::set(std::make_unique<ObservedWindowActions>(&steps, /*failFocus=*/true));
    // Starts from a minimised window so that the restore step has something to undo.
    window.showMinimized();
    LogCapture log;
    // Any tab other than 0 will do: it shows that raising the window goes back to the first tab
    // and does not just find it there.
    inside(*provider).setTabRequest(3);
    runSync(inside(*provider).surfaceForProgress());
    EXPECT_EQ(provider->tabRequest, 0);
    EXPECT_EQ(steps, (QStringList{q("restore"), q("show"), q("topmost"), q("focus"), q("untop")}));
    EXPECT_TRUE(log.contains(q("surface (progress): focus failed — the window manager said no"))) << log.lines().join(q("\n")).toStdString();
    // The message above is the only failure, so the four other steps ran through.
    EXPECT_EQ(log.matching(q("failed —")).size(), 1);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowStates() & Qt::WindowMinimized);
    // Being on top is meant to last only for the raise. If the failed focus had ended the
    // sequence, the window would stay above all others.
    EXPECT_FALSE(window.flags() & Qt::WindowStaysOnTopHint) << "untop ran after the failed focus";
}

TEST_F(DesktopSync, RaisingForADecisionPutsTheLinkInTheBox) {
    runSync(MiniWindowService::instance().show());
    // Drops whatever opening the mini window logged, so the list below starts at the raise itself.
    steps.clear();
    LogCapture log;
    runSync(inside(*provider).surfaceForDecision(q("https://www.youtube.com/watch?v=abcdefghijk")));
    EXPECT_EQ(provider->sharedUrl, q("https://www.youtube.com/watch?v=abcdefghijk"));
    EXPECT_EQ(provider->tabRequest, 0);
    EXPECT_FALSE(MiniWindowService::instance().visible()) << "the mini step gives the main window back";
    // The return from the mini form (not on top, shown, focused), then the surface steps.
    EXPECT_EQ(steps, (QStringList{q("untop"), q("restore"), q("show"), q("focus"), q("restore"), q("show"), q("topmost"),
                                  q("focus"), q("untop")}));
    EXPECT_TRUE(log.matching(q("failed —")).isEmpty());
}

TEST_F(DesktopSync, AHandOffOfALinkAlreadyDownloadingIsHeldWithoutToastOrCookie) {
    // The hand-off is matched by its link against the task made below, so the request has to reuse
    // that task's URL.
    provider->settings->preventDuplicates = true;
    provider->settings->toastNotif = true;
    auto running = task("file.zip", DownloadStatus::downloading, 20);
    inside(*provider).setTabRequest(2);
    // The cookie is there to show that it is not stored: the duplicate is found before the cookie
    // is kept.
    BrowserDownloadRequest request{running->url, q("file.zip"), q("session=abc")};
    EXPECT_EQ(runSync(inside(*provider).handleBrowserDownload(request)), BrowserHandoff::held);
    EXPECT_EQ(provider->tabRequest, 0) << "the downloads tab";
    EXPECT_TRUE(toasts.isEmpty());
    EXPECT_EQ(CookieStore::instance().forUrl(running->url), std::nullopt);
    // The size is checked as well, since a cookie filed under some other address would escape the
    // lookup by link.
    EXPECT_EQ(CookieStore::instance().size(), 0);
    EXPECT_EQ(provider->handoffCount, 0);
    EXPECT_EQ(provider->queue->tasks.size(), 1) << "no second task";
    EXPECT_EQ(steps.size(), 5) << "the window came forward";
    // Toasts are sent without the hand-off waiting for them, so an empty list right after the call
    // proves little.
    spin(50ms);
    EXPECT_TRUE(toasts.isEmpty()) << "not even late";
}

TEST_F(DesktopSync, AHandOffOfAPlainFileIsQueuedAndCounted) {
    TestHttpServer server;
    server.serveBytes(q("/files/report.pdf"), QByteArray(3000, 'p'), "application/pdf");
    const QString url = server.url(q("/files/report.pdf"));
    provider->settings->toastNotif = true;
    int notifications = 0;
    int countSeen = 0;
    QObject::connect(provider.get(), &DownloadProvider::changed, [&] {
        ++notifications;
        // Reading the count inside the signal shows the order: it is raised before listeners are
        // told, so the last notification already carries the new value.
        countSeen = provider->handoffCount;
    });

    BrowserDownloadRequest request{url, q("Q3 report.pdf"), q("sid=abc")};
    EXPECT_EQ(runSync(inside(*provider).handleBrowserDownload(request)), BrowserHandoff::queued);
    EXPECT_EQ(provider->handoffCount, 1);
    EXPECT_EQ(countSeen, 1) << "the home screen is told of the new count";
    // An ASSERT, because front() on an empty list is not allowed.
    ASSERT_EQ(provider->queue->tasks.size(), 1);
    const auto created = provider->queue->tasks.front();
    EXPECT_EQ(created->url, url);
    EXPECT_EQ(created->info.title, q("Q3 report.pdf")) << "the browser's file name";
    // The start runs through the event loop and may come after the hand-off has answered, hence
    // the wait.
    EXPECT_TRUE(waitUntil([this, created] { return started.contains(created->id); })) << "started at once";
    EXPECT_EQ(provider->sharedUrl, std::nullopt) << "nothing waits for a decision";
    EXPECT_EQ(provider->tabRequest, 0);
    EXPECT_EQ(steps.size(), 5) << "forward for progress only";
    EXPECT_TRUE(waitUntil([this] { return !toasts.isEmpty(); }));
    // The recorder joins title and body with a bar: the fixed title first, then the file name
    // given by the browser.
    EXPECT_EQ(toasts, QStringList{q("Fetching video info... | Q3 report.pdf")});
    EXPECT_EQ(CookieStore::instance().forUrl(url), q("sid=abc"));
    EXPECT_GT(notifications, 0);

    // A second plain file counts again.
    server.serveBytes(q("/files/other.zip"), QByteArray(100, 'z'), "application/zip");
    // Neither a file name nor a cookie is given here; both are optional, and the link alone is
    // enough to be queued.
    EXPECT_EQ(runSync(inside(*provider).handleBrowserDownload({server.url(q("/files/other.zip")), std::nullopt, std::nullopt})),
              BrowserHandoff::queued);
    EXPECT_EQ(provider->handoffCount, 2);
    EXPECT_EQ(provider->queue->tasks.size(), 2);
}

TEST_F(DesktopSync, AHandOffOfAYouTubeLinkPutsTheLinkInTheBox) {
    // A YouTube link without a video: its fetch fails with "Unsupported URL", so there is no
    // preview to hold and the answer is refused.
    const QString url = q("https://www.youtube.com/feed/trending");
    provider->settings->toastNotif = true;

    EXPECT_EQ(runSync(inside(*provider).handleBrowserDownload({url, std::nullopt, std::nullopt})), BrowserHandoff::refused);
    EXPECT_EQ(provider->sharedUrl, url) << "the link is in the URL box";
    EXPECT_EQ(provider->tabRequest, 0);
    EXPECT_EQ(provider->fetchError, q("Unsupported URL"));
    EXPECT_FALSE(provider->videoInfo);
    EXPECT_TRUE(provider->queue->tasks.isEmpty());
    EXPECT_EQ(provider->handoffCount, 0);
    // Two raises of five steps each: the fetch comes forward for progress, and its failure then
    // asks the user for a decision.
    EXPECT_EQ(steps.size(), 10) << "forward for progress, then for the decision";
    EXPECT_TRUE(waitUntil([this] { return !toasts.isEmpty(); }));
    EXPECT_EQ(toasts, QStringList{q("Fetching video info... | www.youtube.com")});
}

TEST_F(DesktopSync, AHandOffOfAYouTubeLinkWithAPreviewIsHeldForTheUsersChoice) {
    const QString url = q("https://www.youtube.com/watch?v=dQw4w9WgXcQ");
    // The video on a fake YouTube site on 127.0.0.1.
    test::FakeYoutubeSite site;
    // Both origins have to point at the fake site before the hand-off, which fetches the video's
    // data as part of its answer.
    YoutubeClientSettings::setMainSiteOrigin(site.origin());
    YoutubeClientSettings::setMusicSiteOrigin(site.origin());
    site.embeddedPlayerResponse = test::fakeWatchPlayerResponse(q("dQw4w9WgXcQ"), q("A video"), q("Someone"), 10, 5);
    site.playerAnswers[q("*")] = test::fakePlayerAnswer({{18, site.url(q("/m18")), R"(video/mp4; codecs="avc1.42001E, mp4a.40.2")", 640, 360}});
    // The answer is kept and checked only after the settings are put back. An ASSERT that fails
    // leaves the function at once, and later tests would then be pointed at a site that no longer
    // exists.
    const BrowserHandoff answer = runSync(inside(*provider).handleBrowserDownload({url, std::nullopt, std::nullopt}));
    YouTubeService::instance().dispose();
    YoutubeClientSettings::setMainSiteOrigin(q("http://127.0.0.1:1"));
    YoutubeClientSettings::setMusicSiteOrigin(q("http://127.0.0.1:1"));

    EXPECT_EQ(answer, BrowserHandoff::held);
    EXPECT_EQ(provider->sharedUrl, url) << "the link is in the URL box";
    EXPECT_EQ(provider->tabRequest, 0);
    // Ends the test here when there is no preview, since the lines below read through it.
    ASSERT_TRUE(provider->videoInfo);
    EXPECT_TRUE(provider->videoInfo->isYouTube);
    EXPECT_EQ(provider->videoInfo->title, q("A video"));
    ASSERT_EQ(provider->videoInfo->formats.size(), 1);
    // The one format the fake site offers under the number 18 comes back with that number as its
    // text id.
    EXPECT_EQ(provider->videoInfo->formats[0].formatId, q("18"));
    EXPECT_TRUE(provider->queue->tasks.isEmpty()) << "the user picks the quality";
    EXPECT_EQ(provider->handoffCount, 0);
}

TEST_F(DesktopSync, AHandOffWithALineBreakOrNulInItsCookieOrNameIsRefusedAndNothingIsLogged) {
    LogCapture log;
    const QString secret = q("sid=SECRET");
    // The fields are link, file name and cookie. Three cases spoil the cookie, two the name and
    // two the link (a file address and one without a host), so each refusal has a single cause.
    // Every case carries the secret, so any of them could reveal it in the log.
    const BrowserDownloadRequest cases[] = {
        {q("https://files.example.com/a.zip"), std::nullopt, secret + q("\r\nX-Evil: 1")},
        {q("https://files.example.com/a.zip"), std::nullopt, secret + q("\n")},
        {q("https://files.example.com/a.zip"), std::nullopt, secret + QChar(0) + q("x")},
        {q("https://files.example.com/a.zip"), q("a\nb.zip"), secret},
        {q("https://files.example.com/a.zip"), q("a") + QChar(0) + q(".zip"), secret},
        {q("file:///etc/passwd"), std::nullopt, secret},
        {q("https:///nohost"), std::nullopt, secret},
    };
    for (const auto &request : cases) {
        EXPECT_EQ(runSync(inside(*provider).handleBrowserDownload(request)), BrowserHandoff::refused) << request.url.toStdString();
        // Checked inside the loop, so a cookie stored before its request was refused is caught at
        // the case that caused it.
        EXPECT_EQ(CookieStore::instance().size(), 0);
    }
    EXPECT_TRUE(toasts.isEmpty());
    EXPECT_TRUE(steps.isEmpty()) << "a refused request does not bring the window forward";
    for (const QString &line : log.lines()) EXPECT_FALSE(line.contains(q("SECRET"))) << line.toStdString();
}

TEST_F(DesktopSync, ExtensionApprovalHoldsOneRequestAtATime) {
    const QString first = q("abcdefghijklmnop");
    const QString second = q("qrstuvwxyzabcdef");
    int notifications = 0;
    QObject::connect(provider.get(), &DownloadProvider::changed, [&notifications] { ++notifications; });

    inside(*provider).onExtensionApprovalRequested(first, q("Chrome"));
    ASSERT_TRUE(provider->pendingExtension);
    EXPECT_EQ(provider->pendingExtension->extensionId, first);
    EXPECT_EQ(provider->pendingExtension->browser, q("Chrome"));
    // A request that finds the place taken is dropped without a notification, so the count below
    // stays at 1.
    inside(*provider).onExtensionApprovalRequested(second, q("Edge"));
    EXPECT_EQ(provider->pendingExtension->extensionId, first) << "the second waits until it asks again";
    EXPECT_EQ(notifications, 1);

    provider->dismissPendingExtension();
    EXPECT_FALSE(provider->pendingExtension);
    // The first dismissal brought the count to 2 and this one must leave it there.
    provider->dismissPendingExtension(); // nothing pending: no notification
    EXPECT_EQ(notifications, 2);

    // The place is free after the dismissal, so the extension turned away before gets its turn
    // when it asks again.
    inside(*provider).onExtensionApprovalRequested(second, q("Edge"));
    provider->approveExtension(second);
    EXPECT_FALSE(provider->pendingExtension);
    EXPECT_EQ(provider->approvedExtensions(), QStringList{second});
    // Approval does not need a pending request. The id approved last comes first in the list,
    // which shows that the order is by id and not by time.
    provider->approveExtension(first);
    EXPECT_EQ(provider->approvedExtensions(), (QStringList{first, second})) << "sorted";
    provider->approveExtension(q("short")); // not a valid id: ignored
    EXPECT_EQ(provider->approvedExtensions().size(), 2);

    provider->revokeExtension(first);
    EXPECT_EQ(provider->approvedExtensions(), QStringList{second});
    provider->revokeExtension(second);
    EXPECT_EQ(provider->browserBridgePort(), BrowserBridgeService::instance().port());
}

TEST_F(DesktopSync, DismissingTheInstallerNotifiesOnlyWhenOneWasOffered) {
    int notifications = 0;
    QObject::connect(provider.get(), &DownloadProvider::changed, [&notifications] { ++notifications; });
    provider->dismissInstaller();
    EXPECT_EQ(notifications, 0);
    inside(*provider).setPendingInstaller(addTask("setup", "exe"));
    // Setting up the offer may notify as well, so the count starts again and the final 1 belongs
    // to the dismissal alone.
    notifications = 0;
    provider->dismissInstaller();
    EXPECT_EQ(provider->pendingInstaller, nullptr);
    EXPECT_EQ(notifications, 1);
}

TEST(BrowserHandoffNames, MembersAreSentByName) {
    // The words are written out, so a change to the text of an answer fails here before it reaches
    // whoever reads it by name.
    EXPECT_EQ(toString(BrowserHandoff::queued), q("queued"));
    EXPECT_EQ(toString(BrowserHandoff::held), q("held"));
    EXPECT_EQ(toString(BrowserHandoff::refused), q("refused"));
}

TEST_F(DesktopSync, AHandOffThatIsNotTakenIsRefusedAfterItsToastItsCookieAndTheWindow) {
    QTcpServer probe;
    // Listening without a port number lets the system pick a free one, which is then used for a
    // link that nobody answers.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const QString url = q("http://127.0.0.1:%1/report.pdf").arg(probe.serverPort());
    probe.close(); // nothing listens there: the host is unreachable
    provider->settings->toastNotif = true;
    LogCapture log;

    BrowserDownloadRequest request{url, std::nullopt, q("sid=SECRET")};
    // Refused tells only that the download was not taken: the toast, the cookie and both raises of
    // the window have already happened, unlike for a request turned down for its form.
    EXPECT_EQ(runSync(inside(*provider).handleBrowserDownload(request)), BrowserHandoff::refused);
    EXPECT_EQ(provider->fetchError, q("Connection failed"));
    EXPECT_FALSE(provider->videoInfo);
    EXPECT_TRUE(provider->queue->tasks.isEmpty());
    EXPECT_EQ(provider->handoffCount, 0);
    EXPECT_EQ(provider->sharedUrl, url) << "the link waits in the URL box";
    EXPECT_EQ(provider->tabRequest, 0);
    EXPECT_TRUE(waitUntil([this] { return !toasts.isEmpty(); }));
    EXPECT_EQ(toasts, QStringList{q("Fetching video info... | 127.0.0.1")}) << "without a file name, the host";
    EXPECT_EQ(steps.size(), 10) << "forward for progress, then for the decision";

    // The cookie is kept for the link's own site only, and never written to the log.
    EXPECT_EQ(CookieStore::instance().forUrl(url), q("sid=SECRET"));
    // Exactly one entry: the cookie was not filed a second time under another address.
    EXPECT_EQ(CookieStore::instance().size(), 1);
    for (const QString &line : log.lines()) EXPECT_FALSE(line.contains(q("SECRET"))) << line.toStdString();

    // With a file name, the toast names the file; with toasts off there is none.
    toasts.clear();
    runSync(inside(*provider).handleBrowserDownload({url, q("<b>Q3</b> report.pdf"), std::nullopt}));
    EXPECT_TRUE(waitUntil([this] { return !toasts.isEmpty(); }));
    EXPECT_EQ(toasts, QStringList{q("Fetching video info... | <b>Q3</b> report.pdf")}) << "handed over as written; the notifier escapes it";
    toasts.clear();
    provider->settings->toastNotif = false;
    runSync(inside(*provider).handleBrowserDownload({url, std::nullopt, std::nullopt}));
    // As no toast is expected, the test can only let time pass before it looks.
    spin(50ms);
    EXPECT_TRUE(toasts.isEmpty());
}
