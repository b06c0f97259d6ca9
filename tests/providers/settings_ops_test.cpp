// The provider's settings operations: limits, normalisation, what each writes and what it sets off.

#include <QTcpServer>

#include "core/preferences.h"
#include "desktop/clipboard_monitor_service.h"
#include "desktop/mini_window_service.h"
#include "core/app_error.h"
#include "platform/launch_at_login.h"
#include "providers/provider_stand_ins.h"
#include "providers/theme_notifier.h"
#include "desktop/browser_bridge_service.h"
#include "services/cookie_store.h"
#include "services/torrent/torrent_service.h"
#include "support/log_capture.h"
#include "support/test_http_server.h"
#include "support/virtual_time.h"

// GoogleTest finds this printer through the namespace of its argument, so it stands in the global
// one beside QString. With it a failed comparison shows the quoted text and not a list of single
// characters.
inline void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }

using namespace zorbel;
using namespace zorbel::test;
using namespace std::chrono_literals;

namespace {

// Gives each test a provider whose settings go to a preferences file in the temporary folder. One
// FilePreferences object serves both as the process-wide instance and as the settings' own, and
// reopened() then shows what an operation really left in the file.
class SettingsOps : public ProviderFixture {
protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        prefsPath = temp.filePath(q("config/Zorbel/preferences.ini"));
        prefs = std::make_shared<FilePreferences>(prefsPath);
        Preferences::setInstance(prefs);
        // No test here loads the provider's own settings, and a store without preferences saves
        // nothing, so the object is put in by hand.
        provider->settings->prefs = prefs;
        // Connected after the base set-up, so signals sent while the provider was being built are
        // not counted.
        QObject::connect(provider.get(), &DownloadProvider::changed, [this] { ++notifications; });
    }
    // Undoes what outlives the fixture object: the environment, the log-in registration, the
    // cookies, the preferences instance and the language are shared by the whole process, and the
    // next test would inherit them.
    void TearDown() override {
        if (_configHomeSet) {
            // An unset variable and an empty one both come back from qgetenv as an empty array;
            // the flag tells them apart, so an unset one is removed again and not left set to
            // nothing.
            if (_hadConfigHome) qputenv("XDG_CONFIG_HOME", _oldConfigHome);
            else qunsetenv("XDG_CONFIG_HOME");
            LaunchAtLogin::setup(QString(), QString());
        }
        CookieStore::instance().clearAll();
        Preferences::setInstance(nullptr);
        S::_lang = AppLang::en;
        ProviderFixture::TearDown();
    }

    // The value as another run would read it from the file.
    std::shared_ptr<FilePreferences> reopened() const { return std::make_shared<FilePreferences>(prefsPath); }

    // Launch at log-in writes under this folder for the rest of the test.
    void useConfigHome(const QString &folder) {
        // The old value is taken before the variable is overwritten. Call this at most once in a
        // test: a second call would remember the first call's folder as the value to restore.
        _configHomeSet = true;
        _hadConfigHome = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        _oldConfigHome = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", folder.toUtf8());
        LaunchAtLogin::setup(q("Zorbel"), q("/usr/bin/zorbel"));
    }

    QString prefsPath;
    std::shared_ptr<FilePreferences> prefs;
    // Number of changed signals since set-up, or since a test last set it to zero to look at one
    // call alone.
    int notifications = 0;

private:
    // Set by useConfigHome(); without it TearDown() leaves the environment and the log-in
    // registration alone.
    bool _configHomeSet = false;
    bool _hadConfigHome = false;
    QByteArray _oldConfigHome;
};

} // namespace

// Tasks at once are held to 1 to 8 and connections to 1 to 16. The same number goes to both
// setters: 12 becomes 8 tasks but stays 12 connections, 32 becomes 8 and 16, and -4 becomes 1 for
// both.
TEST_F(SettingsOps, CountsAreHeldWithinTheirLimitsAndWritten) {
    struct Case {
        int given;
        qint64 concurrent;
        qint64 connections;
    } cases[] = {{0, 1, 1}, {-4, 1, 1}, {3, 3, 3}, {8, 8, 8}, {12, 8, 12}, {32, 8, 16}};
    for (const Case &c : cases) {
        provider->setMaxConcurrent(c.given);
        provider->setConnectionsPerDownload(c.given);
        EXPECT_EQ(provider->settings->maxConcurrent, c.concurrent) << c.given;
        EXPECT_EQ(provider->settings->connectionsPerDownload, c.connections) << c.given;
        // The getters return an optional, so a key that was never written fails the comparison
        // too.
        EXPECT_EQ(reopened()->getInt(q("maxConcurrent")), c.concurrent);
        EXPECT_EQ(reopened()->getInt(q("connectionsPerDownload")), c.connections);
    }
}

TEST_F(SettingsOps, RaisingTheLimitStartsQueuedTasksAtOnce) {
    // Written to the field and not through the setter, so that the first queue run below is the
    // only one before the limit is raised.
    provider->settings->maxConcurrent = 1;
    for (const char *name : {"a", "b", "c", "d", "e"}) addTask(name);
    inside(*provider).processQueue();
    // With a limit of one, the first task starts and the other four stay queued.
    ASSERT_EQ(started.size(), 1);
    // The count starts again here, so that the last check sees only what raising the limit sent.
    // It asks for at least one, since starting tasks may notify as well.
    notifications = 0;
    provider->setMaxConcurrent(3);
    EXPECT_EQ(started.size(), 3) << "two more, before the call returns";
    // The first task is still running: one plus the two new ones makes three, and two of the five
    // go on waiting.
    EXPECT_EQ(provider->activeCount(), 3);
    EXPECT_GE(notifications, 1);
}

// Blank input, after trimming, gives the default page. An address without a scheme gets https,
// while one that has http or https keeps it, and a closing slash stays as typed.
TEST_F(SettingsOps, TheHomePageIsTrimmedAndGetsAScheme) {
    struct Case {
        const char *given;
        const char *stored;
    } cases[] = {
        {"  ", "https://search.brave.com/"},
        {"", "https://search.brave.com/"},
        {"example.org", "https://example.org"},
        {"  example.org/start  ", "https://example.org/start"},
        {" http://intranet.local/ ", "http://intranet.local/"},
        {"https://search.example/", "https://search.example/"},
    };
    for (const Case &c : cases) {
        provider->setBrowserHomepage(q(c.given));
        EXPECT_EQ(provider->settings->browserHomepage, q(c.stored)) << c.given;
        EXPECT_EQ(reopened()->getString(q("browserHomepage")), q(c.stored));
    }
}

// The proxy loses blanks and tabs at both ends, while the speed test address keeps its spaces both
// in memory and in the file. Each of the two setters notifies once.
TEST_F(SettingsOps, TheProxyIsTrimmedAndTheSpeedTestUrlIsNot) {
    provider->setProxy(q("  127.0.0.1:8080 \t"));
    provider->setSpeedTestUrl(q(" http://speed.example/file "));
    EXPECT_EQ(provider->settings->proxyAddress, q("127.0.0.1:8080"));
    EXPECT_EQ(provider->settings->speedTestUrl, q(" http://speed.example/file "));
    EXPECT_EQ(reopened()->getString(q("speedTestUrl")), q(" http://speed.example/file "));
    EXPECT_EQ(notifications, 2);
}

// Each row ties a preference key to its setter and its field through member pointers, so one loop
// covers all the switches. A new row must name the same setting in all three places, or the checks
// compare unrelated values.
TEST_F(SettingsOps, PlainSwitchesStoreWriteAndNotifyOnce) {
    struct Case {
        const char *key;
        void (DownloadProvider::*set)(bool);
        bool SettingsStore::*field;
    } cases[] = {
        {"autoRetry", &DownloadProvider::setAutoRetry, &SettingsStore::autoRetry},
        {"autoCategorize", &DownloadProvider::setAutoCategorize, &SettingsStore::autoCategorize},
        {"preventDuplicates", &DownloadProvider::setPreventDuplicates, &SettingsStore::preventDuplicates},
        {"toastNotif", &DownloadProvider::setToastNotif, &SettingsStore::toastNotif},
        {"soundNotif", &DownloadProvider::setSoundNotif, &SettingsStore::soundNotif},
        {"minimizeToTray", &DownloadProvider::setMinimizeToTray, &SettingsStore::minimizeToTray},
        {"browserRememberLast", &DownloadProvider::setBrowserRememberLast, &SettingsStore::browserRememberLast},
        {"browserJavaScript", &DownloadProvider::setBrowserJavaScript, &SettingsStore::browserJavaScript},
        {"browserDesktopMode", &DownloadProvider::setBrowserDesktopMode, &SettingsStore::browserDesktopMode},
    };
    for (const Case &c : cases) {
        // Going from true to false makes the second call a real change whatever the field held
        // before, so a setter that does nothing cannot pass.
        for (bool value : {true, false}) {
            notifications = 0;
            (provider.get()->*c.set)(value);
            EXPECT_EQ(provider->settings.get()->*c.field, value) << c.key;
            EXPECT_EQ(reopened()->getBool(QString::fromLatin1(c.key)), value) << c.key;
            EXPECT_EQ(notifications, 1) << c.key;
        }
    }
}

// The folder does not exist yet, and the path must still arrive unchanged in the settings, in the
// torrent service and in the file.
TEST_F(SettingsOps, TheDownloadFolderIsTakenAsGivenAndReachesTheTorrentService) {
    // Added before the change, so that it holds the earlier folder and can show that the new one
    // applies to later tasks only.
    auto existing = addTask("kept");
    const QString folder = temp.filePath(q("not/yet/there"));
    provider->setDownloadDir(folder);
    EXPECT_EQ(provider->settings->downloadDir, folder);
    EXPECT_EQ(TorrentService::instance().downloadDir, folder);
    EXPECT_EQ(reopened()->getString(q("downloadDir")), folder);
    EXPECT_EQ(existing->outputDir, downloadDir()) << "tasks keep their own folder";
}

TEST_F(SettingsOps, TheLanguageSwitchesTheTextsAtOnceAndIsStored) {
    provider->setLanguage(AppLang::fr);
    EXPECT_EQ(S::errFileCorrupted(), q("Fichier corrompu"));
    EXPECT_EQ(provider->settings->language, AppLang::fr);
    EXPECT_EQ(reopened()->getString(q("language")), q("fr"));
    EXPECT_EQ(notifications, 1);

    // The next run reads it back.
    S::_lang = AppLang::en;
    // load() takes its preferences from the process-wide instance, so the freshly opened file has
    // to be installed before the second store loads. The language was set back to English above,
    // so French texts at the end can only come from that load.
    Preferences::setInstance(reopened());
    SettingsStore next;
    runSync(next.load());
    EXPECT_EQ(next.language, AppLang::fr);
    EXPECT_EQ(S::errFileCorrupted(), q("Fichier corrompu"));
}

TEST_F(SettingsOps, TheThemeFlipsThroughItsNotifier) {
    ThemeNotifier theme;
    theme.setDark(true);
    // The provider holds a plain pointer to this local notifier and does not own it.
    provider->themeNotifier = &theme;
    provider->toggleTheme();
    EXPECT_FALSE(theme.isDark());
    EXPECT_FALSE(provider->isDark());
    EXPECT_FALSE(provider->settings->isDark);
    // Compared with false and not just tested for it: an optional holding false counts as true,
    // and one without a value would pass a plain check though nothing was written.
    EXPECT_EQ(reopened()->getBool(q("isDark")), false);
    provider->toggleTheme();
    EXPECT_TRUE(provider->isDark());
    EXPECT_EQ(reopened()->getBool(q("isDark")), true);
    // The notifier goes out of scope before TearDown() runs, and the provider would be left
    // pointing at a dead object.
    provider->themeNotifier = nullptr;
}

TEST_F(SettingsOps, TheClipboardWatchStartsAndStopsAndAnOffSwitchDropsTheSuggestion) {
    provider->setClipboardMonitor(true);
    EXPECT_TRUE(provider->clipboardMonitor->isRunning());
    // Put in directly, so the test needs no real clipboard change to have a suggestion that
    // switching off can drop.
    inside(*provider).setClipboardSuggestion(q("https://example.com/file.zip"));
    provider->setClipboardMonitor(false);
    EXPECT_FALSE(provider->clipboardMonitor->isRunning());
    EXPECT_FALSE(provider->clipboardSuggestion);
    EXPECT_EQ(reopened()->getBool(q("clipboardMonitor")), false);
}

TEST_F(SettingsOps, AHotkeyThatCannotBeRegisteredTurnsTheSettingBackOff) {
    // Offscreen there is no X display to grab the key on: registering fails.
    LogCapture log;
    runSync(provider->setQuickAddHotkey(true));
    EXPECT_FALSE(provider->settings->quickAddHotkey);
    EXPECT_EQ(reopened()->getBool(q("quickAddHotkey")), false);
    // Switching on notifies once and falling back to off once more; the plain switch-off further
    // down notifies a single time.
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(log.matching(q("Quick-add shortcut could not be registered: ")).size(), 1);

    notifications = 0;
    runSync(provider->setQuickAddHotkey(false));
    EXPECT_FALSE(provider->settings->quickAddHotkey);
    EXPECT_EQ(notifications, 1);
}

TEST_F(SettingsOps, StartAtLogInWritesAndRemovesTheAutostartEntry) {
    // Has to come before the switch, or the entry would go to the real configuration folder of
    // whoever runs the test.
    useConfigHome(temp.filePath(q("xdg")));
    runSync(provider->setStartWithWindows(true));
    EXPECT_TRUE(LaunchAtLogin::isEnabled());
    // Nothing has made the xdg folder before, so the entry's presence also shows that the missing
    // folders are created on the way.
    EXPECT_TRUE(QFileInfo::exists(temp.filePath(q("xdg/autostart/zorbel.desktop"))));
    EXPECT_EQ(reopened()->getBool(q("startWithWindows")), true);
    runSync(provider->setStartWithWindows(false));
    EXPECT_FALSE(LaunchAtLogin::isEnabled());
    EXPECT_EQ(reopened()->getBool(q("startWithWindows")), false);
}

// Unlike the hotkey, which falls back to off when it fails, this setting stays on in memory and in
// the file; the failure shows only in the log.
TEST_F(SettingsOps, AFailedStartAtLogInIsLoggedAndTheSettingStaysAsSet) {
    QFile blocker(temp.filePath(q("xdg")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the configuration folder should be
    blocker.close();
    // The path now names a plain file, so no autostart folder can be made below it, whatever
    // rights the test runs with.
    useConfigHome(temp.filePath(q("xdg")));
    LogCapture log;
    runSync(provider->setStartWithWindows(true));
    EXPECT_TRUE(provider->settings->startWithWindows);
    EXPECT_EQ(reopened()->getBool(q("startWithWindows")), true);
    const QStringList lines = log.matching(q("launchAtStartup: "));
    // Stops the test when there is no line, since first() must not be called on an empty list; it
    // also rules out a second line for the same failure.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(q("launchAtStartup: cannot create "))) << lines.first().toStdString();
}

TEST_F(SettingsOps, TurningBrowserIntegrationOffDropsThePendingApproval) {
    // A browser extension waiting for the user's approval, put in directly so that no browser has
    // to connect.
    inside(*provider).setPendingExtension(PendingExtension{q("Chrome"), q("abcdefghijklmnop")});
    runSync(provider->setBrowserIntegration(false));
    EXPECT_FALSE(provider->pendingExtension);
    EXPECT_FALSE(provider->browserBridgePort());
    EXPECT_EQ(reopened()->getBool(q("browserIntegration")), false);
    EXPECT_EQ(notifications, 1);
    runSync(provider->setBrowserIntegration(true));
    EXPECT_EQ(reopened()->getBool(q("browserIntegration")), true);
    // Compared with the service's own answer and not with a fixed number, as the test does not
    // choose the port.
    EXPECT_EQ(provider->browserBridgePort(), BrowserBridgeService::instance().port());
}

TEST_F(SettingsOps, TurningTheFloatingWindowOffClosesTheMiniWindow) {
    // Opened first, so that switching off has a window to close. Opening it this way adds no
    // notification: the two counted at the end belong to the two setter calls.
    runSync(MiniWindowService::instance().show());
    runSync(provider->setFloatingWindow(false));
    EXPECT_FALSE(MiniWindowService::instance().visible());
    EXPECT_EQ(reopened()->getBool(q("floatingWindow")), false);
    runSync(provider->setFloatingWindow(true));
    EXPECT_TRUE(provider->settings->floatingWindow);
    EXPECT_EQ(notifications, 2);
}

TEST_F(SettingsOps, ClearingCookiesEmptiesTheStore) {
    CookieStore::instance().setForUrl(q("https://www.example.com/a"), q("sid=1"));
    ASSERT_EQ(CookieStore::instance().size(), 1);
    provider->clearBrowserCookies();
    EXPECT_EQ(CookieStore::instance().size(), 0);
    // No keyring answers here: the cleared store writes nothing, and no cookie is ever in clear.
    EXPECT_FALSE(prefs->getString(q("site_cookies")).value_or(QString()).contains(q("sid=1")));
    EXPECT_EQ(notifications, 1);
}

// Three ways to end without a speed: no address gives an empty text and sends no request, 20000
// bytes are too few to rate, and a refused connection gives a failure line with its reason.
TEST_F(SettingsOps, TheSpeedTestGivesItsTextOrOneFailureLine) {
    TestHttpServer server;
    server.route("/small", [](const Request &) { return Response::text(200, QByteArray(20000, 'x')); });

    provider->settings->speedTestUrl.clear();
    EXPECT_EQ(runSync(provider->runSpeedTest()), QString());
    EXPECT_TRUE(server.requests().isEmpty());

    provider->settings->speedTestUrl = server.url(q("/small"));
    EXPECT_EQ(runSync(provider->runSpeedTest()), q("Failed: Insufficient data for test"));

    // Listening for a moment lets the system pick a free port; once it is closed, a connection to
    // it is refused at once and the test need not wait for a timeout.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    provider->settings->speedTestUrl = q("http://127.0.0.1:%1/x").arg(closedPort);
    const QString failed = runSync(provider->runSpeedTest());
    EXPECT_TRUE(failed.startsWith(q("Failed: "))) << failed.toStdString();
    EXPECT_FALSE(failed.contains(q("Exception: ")));
    // Something must follow the prefix: the reason is shown without the exception's own label, but
    // it may not be blank.
    EXPECT_GT(failed.size(), q("Failed: ").size());
}

TEST_F(SettingsOps, ARunningSpeedTestShowsHowFarItHasCome) {
    // Two seconds on the test's clock.
    test::VirtualTime time;
    TestHttpServer server;
    server.route("/slow", [](const Request &) {
        Response r;
        r.body = QByteArray(512 * 1024, 's');
        // 524288 bytes at 262144 a second take two seconds, long enough for several progress
        // reports.
        r.bytesPerSecond = 256 * 1024;
        return r;
    });
    provider->settings->speedTestUrl = server.url(q("/slow"));
    EXPECT_EQ(provider->speedTestProgress, -1.0) << "no test runs";
    QList<QPair<double, qint64>> seen;
    const int before = notifications;
    QObject::connect(provider.get(), &DownloadProvider::speedTestProgressChanged,
                     [&] { seen.append({provider->speedTestProgress, provider->speedTestBytes}); });
    const QString text = runSync(provider->runSpeedTest());
    EXPECT_FALSE(text.startsWith(q("Failed"))) << text.toStdString();
    QStringList shown;
    for (const auto &[fraction, bytes] : seen) shown << q("%1/%2").arg(fraction).arg(bytes);
    // Four is the start, at least two steps on the way and the closing reset.
    ASSERT_GE(seen.size(), 4) << shown.join(u' ').toStdString();
    EXPECT_EQ(seen.first(), qMakePair(0.0, qint64(0)));
    int between = 0;
    // The strict bounds leave out the opening 0 and the closing -1, so only real steps count.
    for (const auto &[fraction, bytes] : seen) between += fraction > 0 && fraction < 1 ? 1 : 0;
    EXPECT_GE(between, 2) << shown.join(u' ').toStdString();
    EXPECT_EQ(seen.last(), qMakePair(-1.0, qint64(0))) << "none runs any more";
    // Progress travels on its own signal, so the general one must not have fired at all since the
    // count was taken.
    EXPECT_EQ(notifications, before) << "the whole model is not rebuilt for each word of progress";
}

// The settings sheet closed while its test ran, then opened again: the new test ends the one still
// running (here a body that stalls for good), so that the two never share the link and the bar
// shows only the new one's count.
TEST_F(SettingsOps, ASpeedTestStartedWhileOneRunsEndsTheEarlierOne) {
    test::VirtualTime time;
    TestHttpServer server;
    // The hold waits for this flag, which never turns true: after 64 KB of the announced 1 MB the
    // body stops and does not end.
    const auto never = std::make_shared<const bool>(false);
    server.route("/stalls", [never](const Request &) {
        Response r = Response::text(200, QByteArray(1024 * 1024, 's'), "application/octet-stream");
        r.holdAfter = 64 * 1024;
        r.release = never;
        return r;
    });
    server.route("/fast", [](const Request &) { return Response::text(200, QByteArray(20 * 1000 * 1000, 'f'), "application/octet-stream"); });

    provider->settings->speedTestUrl = server.url(q("/stalls"));
    QCoro::Task<QString> first = provider->runSpeedTest();
    // Once the request has reached the server the first test is truly under way; starting the
    // second any earlier might not meet a running one.
    ASSERT_TRUE(test::waitUntil([&] { return server.requestsFor("/stalls").size() == 1; }));

    provider->settings->speedTestUrl = server.url(q("/fast"));
    QList<qint64> counts;
    QObject::connect(provider.get(), &DownloadProvider::speedTestProgressChanged, [&] { counts.append(provider->speedTestBytes); });
    const QString second = runSync(provider->runSpeedTest(), 120s);
    EXPECT_TRUE(second.endsWith(q("B/s"))) << second.toStdString();
    EXPECT_TRUE(first.isReady()) << "the stalled test still runs beside the new one";
    // Guarded because running an unfinished task to its end would wait on the stalled body. The
    // ended test must give a failure and no speed worked out from its 64 KB.
    if (first.isReady()) EXPECT_TRUE(runSync(std::move(first)).startsWith(q("Failed"))) << "an ended test rates nothing";
    EXPECT_EQ(counts.last(), 0);
    EXPECT_EQ(provider->speedTestProgress, -1.0) << "none runs any more";
}

TEST_F(SettingsOps, StatisticsCountTheCompletedTasks) {
    auto a = addTask("a");
    auto b = addTask("b");
    addTask("c"); // still queued
    a->status = b->status = DownloadStatus::completed;
    // 1048577 bytes show as 1.0 MB and 524288 as 512 KB; together they are 1572865 bytes, shown as
    // 1.5 MB. The queued task adds to neither the count nor the sum.
    a->takeFigures(DownloadProgress::finished(1048577, q("a")));
    b->takeFigures(DownloadProgress::finished(524288, q("b")));
    EXPECT_EQ(a->totalSize, q("1.0 MB"));
    EXPECT_EQ(b->totalSize, q("512 KB"));
    EXPECT_EQ(provider->statsTotal(), 2);
    EXPECT_EQ(provider->statsTotalSize(), q("1.5 MB"));
}
