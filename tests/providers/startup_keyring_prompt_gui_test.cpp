// Start-up beside a desktop keyring that waits on a person. Two desktops, each a fresh home and an
// Xvfb display of its own: a real gnome-keyring on a private session bus, with no keyring created
// yet, whose password dialog nobody answers; and no session bus at all (libdbus then starts one on
// the display, where the keyring is started on demand). On both the stored lists are loaded and a
// stored queued task runs before anything asks the keyring, a link from the command line is taken
// and previewed, the keyring is never made to show a dialog unasked, and the dialog that a sign-in
// raises holds up no download.
//
// Each desktop runs this binary again as a child (one session bus per process); the child prints
// the times it measured on the real clock ("Measured: ...").

#include "core/async.h"
#include "core/clock.h"
#include "core/preferences.h"
#include "core/secret_store.h"
#include "platform/keychain_secret_store.h"
#include "providers/download_provider.h"
#include "providers/download_provider_test_access.h"
#include "providers/history_store.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"
#include "providers/theme_notifier.h"
#include "services/cookie_store.h"
#include "services/cookie_store_test_access.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/test_bus.h"
#include "support/test_http_server.h"
#include "support/x_display.h"
#include "support/virtual_time.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

using namespace zorbel;
using namespace zorbel::test;
using namespace std::chrono_literals;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

const char *const kEnv[] = {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DISPLAY",
                            "DBUS_SESSION_BUS_ADDRESS"};

// The environment of one desktop for this process and what it starts; put back afterwards.
class Desktop {
public:
    explicit Desktop(const XDisplay &display) {
        for (const char *name : kEnv) _saved.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        const QString home = _home.path();
        QDir().mkpath(home + q("/run"));
        QFile::setPermissions(home + q("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("HOME", QFile::encodeName(home));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home + q("/run")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home + q("/.local/share")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + q("/.config")));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(home + q("/.cache")));
        qputenv("DISPLAY", display.name().toUtf8());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~Desktop() {
        for (const auto &v : _saved) {
            if (v.set) qputenv(v.name, v.value);
            else qunsetenv(v.name);
        }
    }
    bool ready() const { return _home.isValid(); }

    // Runs `StartupChild.DISABLED_<test>` of this binary in this environment; its exit and
    // its gtest summary are the verdict, and its measurements are passed on.
    void runChild(const QString &test) const {
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {q("--gtest_also_run_disabled_tests"), q("--gtest_filter=StartupChild.DISABLED_") + test});
        // A safety bound only: the child's own waits are bounded well inside it.
        ASSERT_TRUE(waitUntil([&child] { return child.state() == QProcess::NotRunning; }, 240s)) << "the child hangs";
        const QByteArray output = child.readAll();
        for (const QByteArray &line : output.split('\n'))
            if (line.startsWith("Measured:")) std::cout << line.toStdString() << "\n";
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    }

private:
    struct Saved {
        const char *name;
        QByteArray value;
        bool set;
    };
    QTemporaryDir _home;
    std::vector<Saved> _saved;
};

bool haveTools() {
    return XDisplay::have({q("Xvfb"), q("xdpyinfo"), q("xdotool"), q("dbus-daemon"), q("dbus-launch"), q("gnome-keyring-daemon")});
}

} // namespace

TEST(StartupBesideAKeyring, AKeyringDialogNobodyAnswersHoldsUpNothing) {
    if (!haveTools()) GTEST_SKIP() << "Xvfb, xdotool, dbus or gnome-keyring missing";
    XDisplay display;
    ASSERT_TRUE(display.up());
    Desktop desktop(display);
    ASSERT_TRUE(desktop.ready());
    // The bus daemon (and the keyring and dialog it starts on demand) see this desktop's
    // environment: its home, its display.
    TestBus bus;
    ASSERT_TRUE(bus.running());
    desktop.runChild(q("Child_KeyringOnItsOwnBus"));
}

TEST(StartupBesideAKeyring, AKeyringDialogLeftUnansweredIsTakenAwayAfterItsLimit) {
    if (!haveTools()) GTEST_SKIP() << "Xvfb, xdotool, dbus or gnome-keyring missing";
    XDisplay display;
    ASSERT_TRUE(display.up());
    Desktop desktop(display);
    ASSERT_TRUE(desktop.ready());
    TestBus bus;
    ASSERT_TRUE(bus.running());
    desktop.runChild(q("Child_DialogLeftUnanswered"));
}

TEST(StartupBesideAKeyring, NoSessionBusHoldsUpNothing) {
    if (!haveTools()) GTEST_SKIP() << "Xvfb, xdotool, dbus or gnome-keyring missing";
    XDisplay display;
    ASSERT_TRUE(display.up());
    Desktop desktop(display);
    ASSERT_TRUE(desktop.ready());
    desktop.runChild(q("Child_NoSessionBus"));
    // The bus libdbus started on the display ends with the display (the XDisplay goes last).
}

namespace {

// The child's side: a stored user, the real provider, the real secret store.
class StartupChild : public ::testing::Test {
protected:
    void SetUp() override {
        home = QDir::homePath();
        prefs = std::make_shared<FilePreferences>(home + q("/.config/Zorbel/preferences.ini"));
        Preferences::setInstance(prefs);
        SecretStore::setInstance(std::make_shared<KeychainSecretStore>());
        inside(CookieStore::instance()).resetForTests();

        payload = QByteArray(300000, Qt::Uninitialized);
        for (qsizetype i = 0; i < payload.size(); ++i) payload[i] = char((i * 7919) >> 5);
        server.serveBytes(q("/stored.bin"), payload);
        server.serveBytes(q("/later.bin"), payload.left(100000));
        server.serveBytes(q("/linked.bin"), payload.left(5000));

        // A stored user: a download folder, a cookie map protected under a key of an earlier
        // keyring (this one holds none), and one queued task in the history.
        QDir().mkpath(downloads());
        prefs->setString(q("downloadDir"), downloads());
        prefs->setString(q("language"), q("en"));
        QByteArray oldKey(32, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(oldKey.data()), 8);
        storedCookies = CookieStore::seal(oldKey, R"({"example.com":"sid=stored"})");
        prefs->setString(q(CookieStore::kPrefsKey), storedCookies);
        prefs->flush();
        const QString documents = home + q("/Documents");
        QDir().mkpath(documents);
        HistoryStore seed(documents);
        TaskList none;
        runSync(seed.load(&none, [](qint64) {}));
        seed._saveSync({task(q("task_3"), q("/stored.bin"), payload.size())});

        provider = std::make_unique<DownloadProvider>(&theme);
        provider->destroyWindow = [] {};
    }

    void TearDown() override {
        provider->dispose();
        provider.reset();
        inside(CookieStore::instance()).resetForTests();
        SecretStore::setInstance(nullptr);
        Preferences::setInstance(nullptr);
    }

    QString downloads() const { return home + q("/Downloads"); }

    std::shared_ptr<DownloadTask> task(const QString &id, const QString &path, qint64 size) const {
        const QString name = path.mid(1);
        return std::make_shared<DownloadTask>(DownloadTask::Required{
            .id = id,
            .url = server.url(path),
            .info = VideoInfo::forDirectDownload(name, size, server.url(path)),
            .formatSelector = q("direct"),
            .qualityLabel = q("Direct download"),
            .isAudioOnly = false,
            .outputDir = downloads(),
            .type = DownloadType::http,
            .status = DownloadStatus::queued,
            .priority = 5,
            .scheduledAt = std::nullopt,
            .isPlaylist = false,
            .customName = std::nullopt,
        });
    }

    std::shared_ptr<DownloadTask> byUrl(const QString &path) const {
        for (const auto &t : provider->queue->tasks)
            if (t->url == server.url(path)) return t;
        return nullptr;
    }

    bool completedWith(const QString &path, const QByteArray &bytes) const {
        const auto t = byUrl(path);
        if (!t || t->status != DownloadStatus::completed || !t->filePath) return false;
        QFile file(*t->filePath);
        return file.open(QIODevice::ReadOnly) && file.readAll() == bytes;
    }

    std::string describe(const QString &path) const {
        const auto t = byUrl(path);
        if (!t) return "no such task";
        return (toString(t->status) + q(" ") + t->errorMessage.value_or(QString()) + q(" ") + t->filePath.value_or(QString()))
            .toStdString();
    }

    // The keyring's password dialog on the display.
    static bool dialogShown() {
        const auto [code, out] = XDisplay::probe(q("xdotool"), {q("search"), q("--onlyvisible"), q("--class"), q("gcr-prompter")});
        return code == 0 && !out.trimmed().isEmpty();
    }

    static void measured(const QString &what, qint64 ms) {
        std::cout << "Measured: " << what.toStdString() << " " << ms << " ms\n" << std::flush;
    }

    // The scenario of both desktops.
    void startUpThenSignIn() {
        CookieStore &cookies = CookieStore::instance();
        LogCapture log;
        QElapsedTimer clock;
        clock.start();

        // When the stored task starts, and whether anything had asked the keyring by then.
        qint64 startedAt = -1;
        bool keyringAskedBeforeTheStart = true;
        QObject::connect(provider.get(), &DownloadProvider::changed, provider.get(), [&] {
            const auto t = byUrl(q("/stored.bin"));
            if (startedAt < 0 && t && t->status != DownloadStatus::queued) {
                startedAt = clock.elapsed();
                keyringAskedBeforeTheStart = cookies.keyAsked();
            }
        });

        runSync(provider->initialize(), 60s);
        const qint64 initialized = clock.elapsed();
        EXPECT_TRUE(provider->ready);
        ASSERT_EQ(provider->queue->tasks.size(), 1) << "the stored list is loaded";
        EXPECT_GE(startedAt, 0) << "the stored queued task starts with the start-up";
        EXPECT_FALSE(keyringAskedBeforeTheStart);
        EXPECT_FALSE(cookies.keyAsked()) << "start-up asks the keyring nothing";
        EXPECT_TRUE(cookies.awaitsKey());
        measured(q("initialize"), initialized);
        measured(q("stored queued task running after"), startedAt);

        ASSERT_TRUE(waitUntil([&] { return completedWith(q("/stored.bin"), payload); }, 60s)) << describe(q("/stored.bin"));
        measured(q("stored queued task completed after"), clock.elapsed());
        EXPECT_FALSE(cookies.keyAsked()) << "a plain download needs no cookie key";

        // A link given on the command line is taken at once; its fetch is the first reader of the
        // cookies, which asks quietly: the keyring answers without a key, and shows no dialog.
        ASSERT_TRUE(provider->handleIncomingArgs({server.url(q("/linked.bin"))}));
        ASSERT_EQ(provider->sharedUrl, server.url(q("/linked.bin")));
        QElapsedTimer fetching;
        fetching.start();
        runSync(provider->fetchVideoInfo(*provider->sharedUrl), 60s);
        measured(q("the command-line link's preview took"), fetching.elapsed());
        ASSERT_TRUE(provider->videoInfo) << provider->fetchError.value_or(QString()).toStdString();
        EXPECT_TRUE(provider->videoInfo->isDirect);
        EXPECT_TRUE(cookies.keyAsked());
        EXPECT_TRUE(cookies.awaitsKey()) << "the stored map stays as it is, for the keyring that has its key";
        EXPECT_FALSE(dialogShown()) << "reading never raises the keyring's dialog";

        // The user signs in: storing the cookie lets the keyring ask for a new keyring's password.
        cookies.setForUrl(q("https://www.example.org/account"), q("sid=signed-in"));
        ASSERT_TRUE(waitUntil([] { return dialogShown(); }, 60s)) << "the keyring asks the user";

        // Nobody answers. Downloads go on, the cookie works from memory, nothing is written.
        provider->queue->createTask({.url = server.url(q("/later.bin")),
                                     .info = VideoInfo::forDirectDownload(q("later.bin"), 100000, server.url(q("/later.bin"))),
                                     .formatSelector = q("direct"),
                                     .qualityLabel = q("Direct download"),
                                     .outputDir = downloads()});
        inside(*provider).processQueue();
        ASSERT_TRUE(waitUntil([&] { return completedWith(q("/later.bin"), payload.left(100000)); }, 60s)) << describe(q("/later.bin"));
        EXPECT_TRUE(dialogShown()) << "the download ran while the dialog waited";
        EXPECT_EQ(cookies.forUrl(q("https://example.org/")), q("sid=signed-in"));
        EXPECT_FALSE(cookies.persists());
        prefs->flush();
        EXPECT_EQ(prefs->getString(q(CookieStore::kPrefsKey)), storedCookies);

        // The user closes the dialog: the cookies stay in memory for the run, the stored map as it was.
        const auto [code, out] = XDisplay::probe(q("xdotool"), {q("key"), q("Escape")});
        ASSERT_EQ(code, 0) << out.toStdString();
        EXPECT_TRUE(waitUntil([&] { return !log.matching(q("CookieStore: no secret store answers")).isEmpty(); }, 60s));
        EXPECT_TRUE(waitUntil([] { return !dialogShown(); }, 30s));
        EXPECT_FALSE(cookies.persists());
        EXPECT_EQ(cookies.forUrl(q("https://example.org/")), q("sid=signed-in"));
        EXPECT_EQ(prefs->getString(q(CookieStore::kPrefsKey)), storedCookies);
        QFile file(prefs->path());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains("signed-in"));
    }

    QString home;
    std::shared_ptr<FilePreferences> prefs;
    QString storedCookies;
    QByteArray payload;
    TestHttpServer server;
    ThemeNotifier theme;
    std::unique_ptr<DownloadProvider> provider;
};

} // namespace

TEST_F(StartupChild, DISABLED_Child_KeyringOnItsOwnBus) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    const QString keyring = q("org.freedesktop.secrets");
    bool keyringUp = false;
    QDBusServiceWatcher watcher(keyring, bus, QDBusServiceWatcher::WatchForRegistration);
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, [&keyringUp] { keyringUp = true; });
    ASSERT_FALSE(bus.interface()->isServiceRegistered(keyring).value()) << "the keyring starts on demand only";
    ASSERT_TRUE(bus.interface()->activatableServiceNames().value().contains(keyring));
    startUpThenSignIn();
    EXPECT_TRUE(keyringUp) << "the keyring that answered is the real one";
}

TEST_F(StartupChild, DISABLED_Child_NoSessionBus) {
    ASSERT_FALSE(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"));
    startUpThenSignIn();
}

TEST_F(StartupChild, DISABLED_Child_DialogLeftUnanswered) {
    // The two minutes a dialog is left to the user pass in a moment here; whether the dialog is
    // already up when they end or not, it goes, and the store gives up for the run.
    LogCapture log;
    runSync(provider->initialize(), 60s);
    ASSERT_TRUE(waitUntil([&] { return completedWith(q("/stored.bin"), payload); }, 60s)) << describe(q("/stored.bin"));
    test::VirtualTime time;
    CookieStore &cookies = CookieStore::instance();
    cookies.setForUrl(q("https://www.example.org/account"), q("sid=signed-in"));
    EXPECT_TRUE(waitUntil([&] { return !log.matching(q("CookieStore: no secret store answers")).isEmpty(); }, 60s));
    EXPECT_TRUE(waitUntil([] { return !dialogShown(); }, 30s)) << "the dialog is taken away";
    EXPECT_FALSE(cookies.persists());
    EXPECT_EQ(cookies.forUrl(q("https://example.org/")), q("sid=signed-in"));
    prefs->flush();
    EXPECT_EQ(prefs->getString(q(CookieStore::kPrefsKey)), storedCookies);
    Clock::reset();
}
