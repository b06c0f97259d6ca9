// The built program, started twice for one user: the later copy hands its arguments to the first
// and ends without a window.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include <csignal>
#include <sys/types.h>

#include "support/event_loop.h"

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

} // namespace
