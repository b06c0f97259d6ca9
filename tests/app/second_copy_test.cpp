// The built program, started twice for one user: the later copy hands its arguments to the first
// and ends without a window.

#include <QCryptographicHash>
#include <QDir>
#include <QLockFile>
#include <QStandardPaths>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

#include "support/event_loop.h"
#include "support/small_disk.h"

using zorbel::test::waitUntil;
using namespace std::chrono_literals;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

// One running copy with everything it printed so far.
struct Copy {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QByteArray output;

    bool printed(const char *text) {
        output += process->readAll();
        return output.contains(text);
    }
    bool running() const { return process->state() == QProcess::Running; }
};

class SecondCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        ASSERT_TRUE(QDir().mkpath(temp.filePath(q("home"))));
        const QString runtime = temp.filePath(q("run"));
        ASSERT_TRUE(QDir().mkpath(runtime));
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env = QProcessEnvironment::systemEnvironment();
        env.insert(q("HOME"), temp.filePath(q("home")));
        env.insert(q("XDG_RUNTIME_DIR"), runtime);
        env.insert(q("QT_QPA_PLATFORM"), q("offscreen"));
        // The bridge on a free port of its own, never the user's Zorbel's (where an extension may talk).
        env.insert(q("ZORBEL_BRIDGE_PORTS"), q("0"));
        env.insert(q("DBUS_SESSION_BUS_ADDRESS"), q("unix:path=/nonexistent/zorbel-test-bus"));
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "USERPROFILE"}) env.remove(q(name));
    }

    void TearDown() override {
        for (auto &copy : copies) {
            if (copy->process->state() != QProcess::NotRunning) {
                copy->process->kill();
                copy->process->waitForFinished(10000);
            }
        }
    }

    Copy &start(const QStringList &args) {
        copies.push_back(std::make_unique<Copy>());
        Copy &copy = *copies.back();
        copy.process->setProcessEnvironment(env);
        copy.process->setProcessChannelMode(QProcess::MergedChannels);
        copy.process->start(q(ZORBEL_BINARY), args);
        // Started before anything asks whether it still runs (a copy still starting is not running).
        EXPECT_TRUE(copy.process->waitForStarted(60000));
        return copy;
    }

    // A first copy has reached the provider's start-up, which runs after its window exists.
    void expectFirstCopy(Copy &copy) {
        EXPECT_TRUE(waitUntil([&copy] { return copy.printed("Settings loaded."); }, 60s)) << copy.output.toStdString();
        EXPECT_TRUE(copy.running());
    }

    // A later copy ends at once with status 0, before any of the start-up that follows the hand-over.
    void expectHandedOver(Copy &copy) {
        EXPECT_TRUE(waitUntil([&copy] { return !copy.running(); }, 60s));
        copy.printed("");
        EXPECT_EQ(copy.process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(copy.process->exitCode(), 0) << copy.output.toStdString();
        EXPECT_FALSE(copy.output.contains("Settings loaded.")) << "no window and no start-up in the later copy";
    }

    QTemporaryDir temp;
    QProcessEnvironment env;
    std::vector<std::unique_ptr<Copy>> copies;
};

TEST_F(SecondCopyTest, HandsItsArgumentsToTheFirstAndEnds) {
    Copy &first = start({});
    expectFirstCopy(first);
    first.printed("");
    // The offscreen desktop reports each raise of a window: it counts the first copy's surfacing.
    const qsizetype raisedBefore = first.output.count("does not support raise()");

    Copy &second = start({q("https://example.com/file.zip")});
    expectHandedOver(second);
    EXPECT_TRUE(waitUntil(
        [&] {
            first.printed("");
            return first.output.count("does not support raise()") > raisedBefore;
        },
        30s))
        << "the first copy shows and raises its window";
    EXPECT_TRUE(first.running());
}

TEST_F(SecondCopyTest, AKilledFirstCopyDoesNotBlockTheNextStart) {
    Copy &first = start({});
    expectFirstCopy(first);
    first.process->kill(); // SIGKILL: no clean-up of the channel
    ASSERT_TRUE(first.process->waitForFinished(10000));

    Copy &next = start({});
    expectFirstCopy(next);
    Copy &later = start({q("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567")});
    expectHandedOver(later);
    EXPECT_TRUE(next.running());
}

TEST_F(SecondCopyTest, ATerminationRequestWritesTheHistoryAndEndsCleanly) {
    // A stored finished task of an older version: the running copy gives it its reserved path,
    // which only a write of the history can hold.
    const QString documents = temp.filePath(q("home/Documents"));
    ASSERT_TRUE(QDir().mkpath(documents));
    QFile history(documents + q("/download_history.json"));
    ASSERT_TRUE(history.open(QIODevice::WriteOnly));
    history.write(R"([{"id":"task_4","url":"https://example.com/a.zip","info":{"id":"a","title":"a.zip","isDirect":true},)"
                  R"("status":"completed"}])");
    history.close();

    Copy &first = start({});
    expectFirstCopy(first);
    // The history is loaded before the notification service starts.
    ASSERT_TRUE(waitUntil([&first] { return first.printed("Notifications:"); }, 60s)) << first.output.toStdString();
    ::kill(pid_t(first.process->processId()), SIGTERM);
    ASSERT_TRUE(first.process->waitForFinished(30000));
    first.printed("");
    EXPECT_EQ(first.process->exitStatus(), QProcess::NormalExit) << first.output.toStdString();
    EXPECT_EQ(first.process->exitCode(), 0);
    EXPECT_TRUE(first.output.contains("Termination requested (signal 15)"));
    ASSERT_TRUE(history.open(QIODevice::ReadOnly));
    const QByteArray written = history.readAll();
    EXPECT_TRUE(written.contains(R"("outputPath":)")) << written.toStdString();
    EXPECT_TRUE(written.contains(R"("id":"task_4")"));
}

// A configuration folder the program cannot write in (read-only here; another user's or a full
// disk alike): the failure is logged and told (on the screen: the app test), and the program still
// ends with status 0 when asked to, instead of crashing over a write after the application is gone.
TEST_F(SecondCopyTest, AFailedSaveOfThePreferencesStillEndsCleanly) {
    zorbel::test::SmallDisk config(1 << 20);
    ZORBEL_NEEDS_SMALL_DISK(config);
    ASSERT_TRUE(QDir().mkpath(config.filePath(q("Zorbel"))));
    {
        // The bridge stays off (no port of the machine's is taken). The first start's guide then
        // records that it was shown: a change that cannot be written.
        QFile prefs(config.filePath(q("Zorbel/preferences.ini")));
        ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
        prefs.write("[General]\nbrowserIntegration=b:false\n");
    }
    ASSERT_TRUE(config.setReadOnly());
    env.insert(q("XDG_CONFIG_HOME"), config.path());

    Copy &first = start({});
    expectFirstCopy(first);
    ASSERT_TRUE(waitUntil([&first] { return first.printed("Preferences: could not save in "); }, 60s)) << first.output.toStdString();
    ASSERT_TRUE(waitUntil([&first] { return first.printed("Notifications:"); }, 60s)) << first.output.toStdString();
    ::kill(pid_t(first.process->processId()), SIGTERM);
    ASSERT_TRUE(first.process->waitForFinished(30000));
    first.printed("");
    EXPECT_EQ(first.process->exitStatus(), QProcess::NormalExit) << first.output.toStdString();
    EXPECT_EQ(first.process->exitCode(), 0) << first.output.toStdString();
    EXPECT_TRUE(first.output.contains(("Preferences: could not save in " + config.filePath(q("Zorbel")) + q(": Read-only file system")).toUtf8()))
        << first.output.toStdString();
    EXPECT_FALSE(first.output.contains("Browser bridge listening"));
    config.setReadOnly(false);
}

// A copy that cannot reach a live first copy never runs beside it over the same profile: it tells
// its user and ends with status 0, before any of the start-up.
TEST_F(SecondCopyTest, ACopyThatCannotReachALiveFirstCopyTellsTheUserAndEnds) {
    // A live copy holding the profile's lock that nobody can reach.
    QLockFile holder(temp.filePath(q("run/zorbel_single_instance.lock")));
    ASSERT_TRUE(holder.tryLock(0));
    Copy &later = start({q("https://example.com/file.zip")});
    ASSERT_TRUE(later.process->waitForStarted(60000));
    EXPECT_TRUE(waitUntil([&later] { return !later.running(); }, 60s));
    later.printed("");
    EXPECT_EQ(later.process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(later.process->exitCode(), 0) << later.output.toStdString();
    EXPECT_FALSE(later.output.contains("Settings loaded.")) << "no second copy over the profile\n" << later.output.toStdString();
    // No notification service here: the notice goes to the log.
    EXPECT_TRUE(later.output.contains("Notification: Zorbel — Zorbel is already running but does not answer."))
        << later.output.toStdString();
}

// Another local user binds the socket name of a runtime folder too deep for a socket address (an
// abstract name, which anyone may take) before Zorbel starts: the first copy runs, the next ones
// end instead of running as full copies over the same preferences and histories.
TEST_F(SecondCopyTest, AnotherUserOnTheSocketNameNeverMakesTwoFullCopies) {
    const QString setpriv = QStandardPaths::findExecutable(q("setpriv"));
    const QString python = QStandardPaths::findExecutable(q("python3"), {q("/usr/bin")});
    if (::geteuid() != 0 || setpriv.isEmpty() || python.isEmpty()) GTEST_SKIP() << "needs root, setpriv and /usr/bin/python3";
    const QString runtime = temp.filePath(QString(60, u'a') + q("/") + QString(60, u'b'));
    ASSERT_TRUE(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(q("XDG_RUNTIME_DIR"), runtime);
    const QString path = QDir(runtime).filePath(q("zorbel_single_instance"));
    const QString name = q("zorbel-%1-%2").arg(::geteuid()).arg(QString::fromLatin1(
        QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Sha256).toHex().left(24)));
    QProcess squatter;
    squatter.start(setpriv, {q("--reuid=65534"), q("--regid=65534"), q("--clear-groups"), python, q("-c"),
                             q("import socket, time\ns = socket.socket(socket.AF_UNIX)\ns.bind('\\0%1')\ns.listen(64)\n"
                               "print('bound', flush=True)\nwhile True:\n    c, _ = s.accept()\n    c.close()\n").arg(name)});
    QByteArray said;
    ASSERT_TRUE(waitUntil([&] { return (said += squatter.readAllStandardOutput()).contains("bound"); }, 20s))
        << squatter.readAllStandardError().toStdString();

    Copy &first = start({});
    expectFirstCopy(first);
    Copy &second = start({});
    ASSERT_TRUE(second.process->waitForStarted(60000));
    EXPECT_TRUE(waitUntil([&second] { return !second.running() || second.printed("Settings loaded."); }, 60s));
    second.printed("");
    EXPECT_FALSE(second.output.contains("Settings loaded.")) << "a second full copy\n" << second.output.toStdString();
    EXPECT_TRUE(waitUntil([&second] { return !second.running(); }, 60s));
    EXPECT_EQ(second.process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process->exitCode(), 0) << second.output.toStdString();
    EXPECT_TRUE(second.output.contains("Zorbel is already running but does not answer.")) << second.output.toStdString();
    EXPECT_TRUE(first.running());
    squatter.kill();
    squatter.waitForFinished(10000);
}

} // namespace
