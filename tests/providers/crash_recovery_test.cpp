// A program killed between the two steps of finishing a download (its file moved into place, its
// record written) must not download the file again at the next start. The program here is this test
// binary started again as a child: a real provider with its real queue and engines in a home of its
// own, which stops itself (SIGSTOP) at the named step so that the parent kills it there with SIGKILL.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "core/json.h"
#include "core/preferences.h"
#include "desktop/notification_service.h"
#include "platform/notifications.h"
#include "providers/download_provider.h"
#include "providers/history_store.h"
#include "providers/queue_manager.h"
#include "services/http/chunked_download_engine.h"
#include "services/http/chunked_download_engine_test_access.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace zorbel;
using namespace zorbel::test;
using namespace std::chrono_literals;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray patterned(qsizetype n) {
    QByteArray b(n, '\0');
    for (qsizetype i = 0; i < n; ++i) b[i] = char((i * 131 + 17) & 0xff);
    return b;
}

bool finished(DownloadStatus s) {
    return s == DownloadStatus::completed || s == DownloadStatus::error || s == DownloadStatus::cancelled;
}

// The user of one child: its home, its download folder and its preferences.
struct User {
    QTemporaryDir temp;
    QString home() const { return temp.filePath(q("home")); }
    QString downloads() const { return temp.filePath(q("downloads")); }
    QString documents() const { return home() + q("/Documents"); }
    QString prefsPath() const { return home() + q("/config/preferences.ini"); }
};

} // namespace

// The child: the program's start-up, then the queue until every task has finished. With
// ZORBEL_TEST_STOP_AT set it stops itself at that step of finishing, for its parent to kill it.
TEST(CrashRecoveryChild, DISABLED_Program) {
    const QString home = qEnvironmentVariable("ZORBEL_TEST_HOME");
    const QByteArray stopAt = qgetenv("ZORBEL_TEST_STOP_AT");
    ASSERT_FALSE(home.isEmpty());
    qputenv("HOME", QFile::encodeName(home));
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_DATA_HOME");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zorbel-test-bus");
    Preferences::setInstance(std::make_shared<FilePreferences>(home + q("/config/preferences.ini")));
    NotificationService::setNotifier(std::make_unique<FreedesktopNotifier>());
    ChunkedDownloadEngineTestAccess::setFinishProbe([stopAt](const char *step, const QString &path) {
        if (stopAt != step) return;
        std::printf("STOPPED %s %s\n", step, qPrintable(path));
        std::fflush(stdout);
        ::raise(SIGSTOP);
    });

    DownloadProvider provider(nullptr);
    provider.destroyWindow = [] {};
    runSync(provider.initialize());
    // ZORBEL_TEST_QUIT_AT: the user quits once the first task is past that percentage.
    if (const int quitAt = qEnvironmentVariableIntValue("ZORBEL_TEST_QUIT_AT"); quitAt > 0) {
        ASSERT_FALSE(provider.queue->tasks.isEmpty());
        const auto task = provider.queue->tasks.front();
        ASSERT_TRUE(waitUntil([&] { return task->progress >= quitAt || finished(task->status); }, 60s));
        ASSERT_FALSE(finished(task->status));
        runSync(provider.quitApp());
        std::printf("QUIT\n");
        std::fflush(stdout);
        return;
    }
    // ZORBEL_TEST_RESUME: every task comes back paused and waits for the user, who resumes them all.
    if (qEnvironmentVariableIsSet("ZORBEL_TEST_RESUME")) {
        for (const auto &task : provider.queue->tasks) {
            ASSERT_TRUE(task->isPaused) << task->id.toStdString();
            ASSERT_EQ(task->status, DownloadStatus::queued) << task->id.toStdString();
        }
        provider.resumeAll();
    }
    const bool settled = waitUntil([&] {
        for (const auto &task : provider.queue->tasks)
            if (!finished(task->status)) return false;
        return true;
    }, 60s);
    provider.dispose();
    ASSERT_TRUE(settled);
    std::printf("DONE\n");
    std::fflush(stdout);
}

namespace {

class CrashRecovery : public ::testing::Test {
protected:
    TestHttpServer server;
    QByteArray body = patterned(3 * 1024 * 1024);

    void SetUp() override { server.serveBytes(q("/file.bin"), body); }

    // A new user with one queued task of the file in the history, as the screens leave it.
    void prepare(const User &user, const QString &path = q("/file.bin"), const QString &name = q("file.bin")) {
        ASSERT_TRUE(user.temp.isValid());
        QDir().mkpath(user.downloads());
        QDir().mkpath(user.documents());

        FilePreferences prefs(user.prefsPath());
        prefs.setString(q("downloadDir"), user.downloads());
        prefs.setString(q("language"), q("en"));
        prefs.setBool(q("autoCategorize"), false);
        prefs.setBool(q("toastNotif"), false);
        prefs.setBool(q("browserIntegration"), false);
        prefs.flush();

        HistoryStore seed(user.documents());
        TaskList none;
        runSync(seed.load(&none, [](qint64) {}));
        const QString url = server.url(path);
        auto task = std::make_shared<DownloadTask>(DownloadTask::Required{
            .id = q("task_1"),
            .url = url,
            .info = VideoInfo::forDirectDownload(name, body.size(), url),
            .formatSelector = q("direct"),
            .qualityLabel = q("Direct download"),
            .isAudioOnly = false,
            .outputDir = user.downloads(),
            .type = DownloadType::http,
            .status = DownloadStatus::queued,
            .priority = 5,
            .scheduledAt = std::nullopt,
            .isPlaylist = false,
            .customName = std::nullopt,
        });
        task->outputPath = QDir(user.downloads()).filePath(name);
        seed._saveSync({task});
    }

    // Starts the program; returns its first line on stdout ("STOPPED ...", "DONE") and leaves a
    // stopped program stopped.
    QString start(const User &user, QProcess &child, const QByteArray &stopAt, const QList<QPair<QString, QString>> &more = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(q("ZORBEL_TEST_HOME"), user.home());
        env.insert(q("ZORBEL_TEST_STOP_AT"), QString::fromLatin1(stopAt));
        for (const auto &[name, value] : more) env.insert(name, value);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {q("--gtest_also_run_disabled_tests"), q("--gtest_filter=CrashRecoveryChild.DISABLED_Program")});
        QByteArray out;
        // The test's server answers on this loop while the child downloads.
        waitUntil([&] {
            out += child.readAllStandardOutput();
            return out.contains("STOPPED") || out.contains("DONE") || out.contains("QUIT") || child.state() == QProcess::NotRunning;
        }, 60s);
        for (const QByteArray &line : out.split('\n'))
            if (line.startsWith("STOPPED") || line.startsWith("DONE") || line.startsWith("QUIT")) return QString::fromUtf8(line);
        return QString::fromUtf8(child.readAllStandardError().right(2000));
    }

    static Json storedTask(const User &user) {
        QFile file(user.documents() + q("/download_history.json"));
        if (!file.open(QIODevice::ReadOnly)) return Json();
        const Json root = json::parse(file.readAll());
        return root.is_array() && !root.empty() ? root[0] : Json();
    }
};

} // namespace

TEST_F(CrashRecovery, AKillBetweenTheTwoStepsOfFinishingNeverDownloadsTheFileAgain) {
    const struct {
        const char *step;
        bool movedBeforeTheKill; // the file at its place, the part file gone
    } cases[] = {
        {"claimed", false}, // recorded, not moved yet: the next start finishes the stored part file
        {"placed", true},   // moved, the task's end not recorded yet
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        const User user;
        prepare(user);
        const QString finalPath = QDir(user.downloads()).filePath(q("file.bin"));

        QProcess first;
        const QString line = start(user, first, c.step);
        ASSERT_TRUE(line.startsWith(q("STOPPED ") + q(c.step))) << line.toStdString();
        ::kill(pid_t(first.processId()), SIGKILL);
        ASSERT_TRUE(waitUntil([&] { return first.state() == QProcess::NotRunning; }));
        EXPECT_EQ(QFileInfo::exists(finalPath), c.movedBeforeTheKill);
        EXPECT_EQ(QFileInfo::exists(finalPath + q(".download")), !c.movedBeforeTheKill);
        EXPECT_EQ(storedTask(user).value("filePath", std::string()), finalPath.toStdString()) << "recorded before the move";
        const qsizetype requestsBefore = server.requests().size();

        QProcess next;
        ASSERT_EQ(start(user, next, QByteArray()), q("DONE"));
        // The loop goes on while the program ends: the test's server may still be talking to it.
        ASSERT_TRUE(waitUntil([&] { return next.state() == QProcess::NotRunning; }, 30s));
        EXPECT_EQ(next.exitCode(), 0);

        EXPECT_EQ(server.requests().size(), requestsBefore) << "nothing fetched again";
        const Json stored = storedTask(user);
        EXPECT_EQ(stored.value("status", std::string()), "completed");
        EXPECT_EQ(stored.value("filePath", std::string()), finalPath.toStdString());
        EXPECT_TRUE(readFile(finalPath) == body);
        EXPECT_EQ(QDir(user.downloads()).entryList(QDir::Files | QDir::Hidden), QStringList{q("file.bin")});
    }
}

// A download the user paused by quitting goes on after the next start from the bytes it has: it
// comes back paused, waits for the user, and once resumed fetches only what it lacked, ending in the
// very file the server holds.
TEST_F(CrashRecovery, APauseByQuittingOutlivesTheRestartAndTheResumeKeepsTheBytesThere) {
    const QByteArray large = patterned(5 * 1024 * 1024 + 4321);
    body = large;
    server.route(q("/slow.bin"), [large](const Request &) {
        Response r = Response::text(200, large, "application/octet-stream");
        r.headers.append({QByteArrayLiteral("ETag"), QByteArrayLiteral("\"v1\"")});
        r.honorRanges = true;
        r.bytesPerSecond = 192 * 1024; // on each connection: far from the end when the user quits
        return r;
    });
    const User user;
    const QString name = q("Rapport d\u2019\u00e9t\u00e9 2026 (final).bin");
    prepare(user, q("/slow.bin"), name);
    const QString finalPath = QDir(user.downloads()).filePath(name);

    QProcess first;
    ASSERT_EQ(start(user, first, QByteArray(), {{q("ZORBEL_TEST_QUIT_AT"), q("15")}}), q("QUIT"));
    ASSERT_TRUE(waitUntil([&] { return first.state() == QProcess::NotRunning; }, 30s));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(storedTask(user).value("isPaused", false));
    EXPECT_FALSE(QFileInfo::exists(finalPath));
    // What the resume file says is on disk.
    QFile meta(finalPath + q(".download.meta"));
    ASSERT_TRUE(meta.open(QIODevice::ReadOnly)) << QDir(user.downloads()).entryList(QDir::Files | QDir::Hidden).join(u' ').toStdString();
    const Json chunks = json::parse(meta.readAll()).value("chunks", Json::array());
    qint64 written = 0;
    for (const Json &chunk : chunks) written += chunk.value("written", qint64(0));
    ASSERT_GT(written, 0);
    meta.close();
    const qint64 sentBefore = server.bodyBytesSent();

    QProcess next;
    ASSERT_EQ(start(user, next, QByteArray(), {{q("ZORBEL_TEST_RESUME"), q("1")}}), q("DONE"));
    ASSERT_TRUE(waitUntil([&] { return next.state() == QProcess::NotRunning; }, 30s));
    EXPECT_EQ(next.exitCode(), 0);

    EXPECT_LE(server.bodyBytesSent() - sentBefore, large.size() - written) << "only what was missing is fetched";
    const Json stored = storedTask(user);
    EXPECT_EQ(stored.value("status", std::string()), "completed");
    EXPECT_EQ(stored.value("filePath", std::string()), finalPath.toStdString());
    EXPECT_EQ(QCryptographicHash::hash(readFile(finalPath), QCryptographicHash::Sha256).toHex(),
              QCryptographicHash::hash(large, QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(QDir(user.downloads()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
}
