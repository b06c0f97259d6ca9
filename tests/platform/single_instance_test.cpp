/*
 * Checks that one copy of the program holds a folder and that later copies hand their arguments to
 * it, or end, or take over once the holder is gone. Some tests drive LocalSocketChannel directly
 * through claim, listening, hand and received; others go through the static SingleInstanceService,
 * with its exit and message hooks replaced so that a later copy can end without ending the test
 * process. Both copies usually live in this one process and meet through the lock and the socket
 * name that belong to a shared folder. Separate processes are used where a copy must be killed or
 * another user must connect. The first copy has to claim before the later one tries, and retry
 * delays run on a virtual Clock that a test may advance by hand.
 */
#include "platform/single_instance.h"
#include "desktop/single_instance_service.h"

#include "core/clock.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/virtual_time.h"
#include "l10n/strings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::runSync;
using zorbel::test::waitUntil;

namespace {

// The socket sits in the folder under this name and the lock under the same name with ".lock"
// added. Tests that hold the lock or block the socket's place themselves build those paths from
// it, so they must keep matching the channel's own.
const QString kName = QStringLiteral("zorbel_single_instance");

// Gives each test a temporary folder of its own, so the lock and socket of one test do not meet
// those of another.
class SingleInstanceTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs with an empty folder
    // path.
    void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
    // The service and the clock are reached through static calls, so hooks and virtual time left
    // by one test would carry over into the next. The hooks also capture locals of the test body
    // by reference, and those are already gone here. This runs before tmp is destroyed and its
    // folder removed.
    void TearDown() override {
        SingleInstanceService::reset();
        Clock::reset();
    }
    QString folder() const { return tmp.path(); }
    QTemporaryDir tmp;
};

// Sends raw bytes to the first copy the way a misbehaving or hostile local client would.
void sendRaw(const QString &path, const QByteArray &bytes) {
    QLocalSocket socket;
    socket.connectToServer(path);
    // A fatal assertion in a helper returns from the helper alone: the calling test goes on and
    // then fails on what it waits for.
    ASSERT_TRUE(socket.waitForConnected(2000));
    socket.write(bytes);
    socket.flush();
    // The server may close early (payload too big): writing then stops, which is what we test.
    waitUntil([&socket]() { return socket.bytesToWrite() == 0 || socket.state() != QLocalSocket::ConnectedState; });
    // The close also ends the message. With an empty payload nothing is written at all, so this is
    // the one thing the server sees, and InvalidOrOversizedPayloadsAreDropped expects even that to
    // be reported.
    socket.disconnectFromServer();
    waitUntil([&socket]() { return socket.state() == QLocalSocket::UnconnectedState; });
}

// connect(2) to a Unix socket path as another user (in a child process); gives errno, 0 on success.
int connectAsUser(const QString &path, uid_t uid) {
    // Encoded before the fork, so that the child needs no Qt call, just system calls and a string
    // copy.
    const QByteArray native = QFile::encodeName(path);
    int fds[2];
    // The pipe carries the child's result back, since an exit status holds too few bits for a
    // general int. Results: 0 connected, a positive errno from connect, -1 when the pipe failed or
    // the child sent nothing, -2 when it could not change user.
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        int result = 0;
        // The group goes first: once setuid has given up root, setgid would be refused. The same
        // number serves as user and group.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
            result = -2;
        } else {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // The address starts zeroed and the copy stops one byte short of the array, so the
            // path stays zero-terminated; a longer path would be cut.
            std::strncpy(addr.sun_path, native.constData(), sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
                result = errno;
            } else {
                // A well-formed message on purpose: if the first copy wrongly let this user in, it
                // would show up among the received arguments instead of being dropped as invalid.
                // The -1 leaves out the terminating zero.
                const char payload[] = "[\"from-another-user\"]";
                (void)!::write(fd, payload, sizeof payload - 1);
            }
            ::close(fd);
        }
        (void)!::write(fds[1], &result, sizeof result);
        ::_exit(0);
    }
    ::close(fds[1]);
    // Stays -1 if the child ends without writing. The parent has closed its own write end above,
    // so the read then meets the end of the pipe instead of blocking.
    int result = -1;
    (void)!::read(fds[0], &result, sizeof result);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return result;
}

// A finished task for hooks that have to return one but have nothing to wait for.
QCoro::Task<void> done() { co_return; }
QCoro::Task<void> ignoreArgs(QStringList) { co_return; }

// Makes the completion of init visible: the flag is set after the co_await, so it stays false for
// a later copy whose init never resumes. The arguments are taken by value because the coroutine
// outlives the call expression. The flag must outlive the task, so callers declare it first. The
// parameter hides the function done() above.
QCoro::Task<void> initThenMark(QStringList args, bool *done) {
    co_await SingleInstanceService::init(std::move(args), ignoreArgs);
    *done = true;
}

// A program run as the user nobody (the system's python3 under setpriv), kept until the object goes.
struct AsNobody {
    QProcess process;
    // Everything read so far. It grows when printed() is called, so a test must call that before
    // it looks here.
    QByteArray out;
    // The system's own: one under root's home (a version manager's shim) is not nobody's to run.
    static QString python() {
        // Falls back to a search of PATH when /usr/bin has none; the result is empty if that fails
        // too, which possible() checks.
        const QString system = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
        return system.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("python3")) : system;
    }
    // Changing to another user takes root, so the tests that use this skip themselves when it
    // gives false.
    static bool possible() {
        return ::geteuid() == 0 && !QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty() && !python().isEmpty();
    }
    // 65534 is the usual number of nobody, given as user and as group. Root's supplementary groups
    // are cleared as well, or the script could keep access through them. The start is not waited
    // for: tests wait for the script's output or its end.
    explicit AsNobody(const QString &script) {
        process.start(QStandardPaths::findExecutable(QStringLiteral("setpriv")),
                      {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                       python(), QStringLiteral("-c"), script});
    }
    ~AsNobody() {
        // One of the scripts loops for ever, so it has to be killed here; the wait collects the
        // process before the QProcess goes.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    bool printed(const char *text) {
        // Output arrives in pieces, so it is appended and the whole is searched: a word split over
        // two reads is still found.
        out += process.readAllStandardOutput();
        return out.contains(text);
    }
};

// A runtime folder too deep for a socket address: the channel's name is in the abstract namespace,
// which any local user can bind or connect to.
QString deepFolder(const QString &base) {
    // 60 + 1 + 60 makes 121 characters before the base folder is even counted, beyond the 108
    // bytes of a socket address.
    const QString deep = QDir(base).filePath(QString(60, u'a') + QStringLiteral("/") + QString(60, u'b'));
    QDir().mkpath(deep);
    return deep;
}

mode_t modeOf(const QString &path) {
    struct stat st {};
    // lstat looks at the entry itself and not at what a link points to. A missing file gives
    // 07777, whose group and other bits are set, so a check that they are clear fails instead of
    // passing by accident.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 07777;
    return st.st_mode & 0777;
}

} // namespace

TEST_F(SingleInstanceTest, ALaterCopyHandsItsArgumentsToTheFirstAndEnds) {
    auto first = std::make_shared<LocalSocketChannel>(kName, folder());
    // The test keeps its own pointer to the channel, to ask it about listening after init.
    SingleInstanceService::setChannel(first);
    QList<QStringList> got;
    int surfaced = 0;
    SingleInstanceService::setSurfaceWindow([&surfaced]() {
        ++surfaced;
        return done();
    });
    runSync(SingleInstanceService::init({QStringLiteral("--own")}, [&got](QStringList args) {
        got << args;
        return done();
    }));
    EXPECT_TRUE(first->listening());
    EXPECT_TRUE(got.isEmpty()) << "the first copy's own arguments are not passed here";

    // The later copy, on its own channel to the same folder.
    LocalSocketChannel later(kName, folder());
    // Both channels are in this process, yet the claim fails, because the first one holds the
    // folder's lock.
    EXPECT_FALSE(later.claim());
    // A space, a magnet link, text beyond ASCII and an empty argument: the list is compared whole
    // below, so a lost, merged or reordered argument fails the test.
    const QStringList args{QStringLiteral("https://example.com/a file.zip"), QStringLiteral("magnet:?xt=urn:btih:x"),
                           QStringLiteral("ümlaut ✓ «»"), QString()};
    EXPECT_TRUE(runSync(later.hand(args)));
    // The end of hand() on the sending side does not prove that the receiving callback has run,
    // hence the wait.
    ASSERT_TRUE(waitUntil([&got]() { return got.size() == 1; }));
    EXPECT_EQ(got[0], args);
    EXPECT_EQ(surfaced, 1);
}

TEST_F(SingleInstanceTest, InitInALaterCopyExitsWithZeroAndNeverCompletes) {
    // This first copy is a bare channel, because the service exists once per process and has to
    // play the later copy here.
    LocalSocketChannel first(kName, folder());
    ASSERT_TRUE(first.claim());
    QList<QStringList> got;
    QObject::connect(&first, &SingleInstanceChannel::received, [&got](const QStringList &a) { got << a; });

    SingleInstanceService::setChannel(std::make_shared<LocalSocketChannel>(kName, folder()));
    std::optional<int> exitCode;
    // The replacement returns instead of ending the process, which is what lets the test check
    // that init does not carry on after the exit call.
    SingleInstanceService::setExit([&exitCode](int code) { exitCode = code; });
    bool completed = false;
    auto task = initThenMark(QStringList{QStringLiteral("x.torrent")}, &completed);
    ASSERT_TRUE(waitUntil([&exitCode]() { return exitCode.has_value(); }));
    EXPECT_EQ(*exitCode, 0);
    ASSERT_TRUE(waitUntil([&got]() { return got.size() == 1; }));
    EXPECT_EQ(got[0], QStringList{QDir::current().absoluteFilePath(QStringLiteral("x.torrent"))})
        << "a relative path reaches the first copy made absolute here";
    // Time for a wrong completion to show; checking the flag at once could miss one that is still
    // queued in the event loop.
    test::spin(50ms);
    EXPECT_FALSE(completed);
}

TEST(SingleInstancePaths, ALaterCopyMakesItsPathsAbsolute) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The working folder belongs to the whole process, so it is put back at the end, before the
    // temporary folder is deleted.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    // Read back instead of using dir.path(): if the temporary folder is reached through a symbolic
    // link, the system may report another spelling, and the expected paths are built from that
    // one.
    const QString here = QDir::currentPath();
    // Plain relative names are joined to the working folder and cleaned: from /tmp/d, "./a
    // b.torrent" gives /tmp/d/a b.torrent and "../up.torrent" gives /tmp/up.torrent. Absolute
    // paths, links with a scheme, options and the empty argument must come back unchanged.
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("files/ubuntu.torrent"), here + QStringLiteral("/files/ubuntu.torrent")},
        {QStringLiteral("./a b.torrent"), here + QStringLiteral("/a b.torrent")},
        {QStringLiteral("../up.torrent"), QFileInfo(here).path() + QStringLiteral("/up.torrent")},
        {QStringLiteral("/abs/x.torrent"), QStringLiteral("/abs/x.torrent")},
        {QStringLiteral("magnet:?xt=urn:btih:0123"), QStringLiteral("magnet:?xt=urn:btih:0123")},
        {QStringLiteral("https://example.com/a.zip"), QStringLiteral("https://example.com/a.zip")},
        {QStringLiteral("file:///tmp/x.torrent"), QStringLiteral("file:///tmp/x.torrent")},
        {QStringLiteral("--minimized"), QStringLiteral("--minimized")},
        {QString(), QString()},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SingleInstanceService::_withAbsolutePaths({c.in}), QStringList{c.out}) << c.in.toStdString();
    }
    QDir::setCurrent(before);
}

// A live copy holds the profile's lock but cannot be reached (it could not listen): a later copy
// tries for a couple of seconds, then tells its user and ends. It never starts beside the first
// copy over the same preferences and histories.
TEST_F(SingleInstanceTest, ALaterCopyThatReachesNoLiveFirstCopyTellsTheUserAndEnds) {
    // A live lock holder that does not listen: the lock file is held, no socket is there.
    QLockFile holder(QDir(folder()).filePath(kName + QStringLiteral(".lock")));
    // Zero means no waiting: the lock must be free now, as nothing else has used this folder yet.
    ASSERT_TRUE(holder.tryLock(0));
    test::VirtualTime time;
    test::LogCapture log;
    SingleInstanceService::setChannel(std::make_shared<LocalSocketChannel>(kName, folder()));
    std::optional<int> exitCode;
    SingleInstanceService::setExit([&exitCode](int code) { exitCode = code; });
    QStringList told;
    // Records the message in place of showing it. The comparison with a one-element list below
    // also proves that the user is told exactly once.
    SingleInstanceService::setTellUser([&told](QString text) {
        told << text;
        return done();
    });
    bool completed = false;
    const qint64 started = Clock::monotonicMs();
    auto task = initThenMark({QStringLiteral("magnet:?xt=urn:btih:x")}, &completed);
    // Either outcome ends the wait, so a wrong start-up fails on the next line with its own
    // message instead of running into the 20 seconds.
    ASSERT_TRUE(waitUntil([&] { return completed || exitCode.has_value(); }, 20s)) << log.lines().join(u'\n').toStdString();
    EXPECT_FALSE(completed) << "no start-up beside the first copy";
    EXPECT_EQ(exitCode, 0);
    // Measured on the Clock that the virtual time drives, not on the wall clock.
    EXPECT_GE(test::VirtualTime::since(started), 2000) << "it tries for a couple of seconds first";
    EXPECT_EQ(told, QStringList{S::alreadyRunningNoAnswer()});
    EXPECT_FALSE(log.matching(QStringLiteral("SingleInstance: could not reach the first copy")).isEmpty());
    EXPECT_FALSE(log.matching(QStringLiteral("SingleInstance: the first copy did not answer; this copy ends: ")).isEmpty());
}

// The first copy ends while a later one tries to reach it: the later one becomes the first.
TEST_F(SingleInstanceTest, ALaterCopyWhoseFirstCopyEndedBecomesTheFirst) {
    // Held by pointer so that the lock can be released in the middle of the test.
    auto holder = std::make_unique<QLockFile>(QDir(folder()).filePath(kName + QStringLiteral(".lock")));
    ASSERT_TRUE(holder->tryLock(0));
    // Under Manual the test itself moves the clock on, so the holder can be made to end exactly
    // between two tries.
    test::VirtualTime time(test::VirtualTime::Manual);
    auto channel = std::make_shared<LocalSocketChannel>(kName, folder());
    SingleInstanceService::setChannel(channel);
    std::optional<int> exitCode;
    SingleInstanceService::setExit([&exitCode](int code) { exitCode = code; });
    bool completed = false;
    auto task = initThenMark({QStringLiteral("magnet:?xt=urn:btih:x")}, &completed);
    // A pending timer on the Clock shows that the later copy has already failed to get through and
    // is sleeping before its next try.
    ASSERT_TRUE(waitUntil([] { return Clock::untilNext().has_value(); })) << "it waits to try again";
    holder.reset(); // the first copy ends
    // Each poll that finds no outcome jumps to the next timer, so the retries follow one another
    // without real waiting.
    ASSERT_TRUE(waitUntil([&] {
        if (completed || exitCode) return true;
        Clock::advanceToNext();
        return false;
    }));
    EXPECT_TRUE(completed);
    EXPECT_FALSE(exitCode.has_value());
    EXPECT_TRUE(channel->listening());
}

// A first copy that is ending has stopped listening but holds the profile until its last write,
// which may take a few seconds with a long history on a busy machine: a later copy that reaches
// nobody waits for that end and then takes its place, rather than telling its user that Zorbel
// does not answer and dropping its link.
TEST_F(SingleInstanceTest, ALaterCopyWaitsForAFirstCopyThatIsEndingAndTakesItsPlace) {
    test::VirtualTime time(test::VirtualTime::Manual);
    auto ending = std::make_unique<LocalSocketChannel>(kName, folder());
    ASSERT_TRUE(ending->claim());
    ASSERT_TRUE(ending->listening());
    // This gives up the socket but keeps the lock, the state of a copy that is still writing; the
    // destruction of the channel further down releases the lock.
    ending->stopListening();
    auto channel = std::make_shared<LocalSocketChannel>(kName, folder());
    SingleInstanceService::setChannel(channel);
    std::optional<int> exitCode;
    SingleInstanceService::setExit([&exitCode](int code) { exitCode = code; });
    SingleInstanceService::setTellUser([](QString) { return done(); });
    bool completed = false;
    const qint64 started = Clock::monotonicMs();
    auto task = initThenMark({QStringLiteral("magnet:?xt=urn:btih:x")}, &completed);
    // Five seconds of the ending copy's last writes.
    while (test::VirtualTime::since(started) < 5000 && !completed && !exitCode) {
        // After each jump the coroutine needs the event loop to run its try and set the next
        // timer; advancing before that would find nothing to advance to. The 5000 ms go beyond the
        // 2000 ms that the unreachable-copy test asks for, so giving up right after that time
        // would be caught here.
        ASSERT_TRUE(waitUntil([] { return Clock::untilNext().has_value(); })) << "it waits to try again";
        Clock::advanceToNext();
    }
    EXPECT_FALSE(exitCode.has_value()) << "it did not give up on a copy that is ending";
    EXPECT_FALSE(completed) << "nor run beside it";
    ending.reset(); // its process is gone
    ASSERT_TRUE(waitUntil([&] {
        if (completed || exitCode) return true;
        Clock::advanceToNext();
        return false;
    }));
    EXPECT_TRUE(completed);
    EXPECT_FALSE(exitCode.has_value());
    EXPECT_TRUE(channel->listening());
}

TEST_F(SingleInstanceTest, ARuntimeFolderTooDeepForASocketAddressStillWorks) {
    // 108 bytes is the most a socket address holds; this folder alone is longer.
    const QString deep = QDir(folder()).filePath(QString(60, u'a') + QStringLiteral("/") + QString(60, u'b'));
    ASSERT_TRUE(QDir().mkpath(deep));
    // Guards the premise of the test: of the 108 bytes one goes to the terminating zero, leaving
    // 107 for a path. A shorter path would use an ordinary socket file and prove nothing.
    ASSERT_GT(QFile::encodeName(QDir(deep).filePath(kName)).size(), 107);
    LocalSocketChannel first(kName, deep);
    ASSERT_TRUE(first.claim());
    EXPECT_TRUE(first.listening()) << first.socketPath().toStdString();
    QList<QStringList> got;
    QObject::connect(&first, &SingleInstanceChannel::received, [&got](const QStringList &a) { got << a; });

    LocalSocketChannel later(kName, deep);
    EXPECT_FALSE(later.claim());
    EXPECT_TRUE(runSync(later.hand({QStringLiteral("magnet:?xt=urn:btih:deep")})));
    ASSERT_TRUE(waitUntil([&got]() { return got.size() == 1; }));
    EXPECT_EQ(got[0], QStringList{QStringLiteral("magnet:?xt=urn:btih:deep")});

    // Another folder of the same depth is another channel.
    const QString other = QDir(folder()).filePath(QString(60, u'c') + QStringLiteral("/") + QString(60, u'd'));
    // Abstract names are not tied to a folder, so the channel's name has to differ with the full
    // path. Otherwise this second profile would find its name already taken by the first.
    ASSERT_TRUE(QDir().mkpath(other));
    LocalSocketChannel elsewhere(kName, other);
    EXPECT_TRUE(elsewhere.claim());
    EXPECT_TRUE(elsewhere.listening());
    EXPECT_NE(elsewhere.socketPath(), first.socketPath());
}

TEST_F(SingleInstanceTest, AFirstCopyThatCannotListenKeepsTheProfile) {
    // Something that is no socket and cannot be removed sits where the socket goes.
    ASSERT_TRUE(QDir().mkpath(QDir(folder()).filePath(kName + QStringLiteral("/inside"))));
    test::LogCapture log;
    LocalSocketChannel first(kName, folder());
    // claim() tells who holds the lock and listening() whether others can reach it; the two may
    // differ, and the start depends on the first.
    EXPECT_TRUE(first.claim()) << "it runs";
    EXPECT_FALSE(first.listening());
    EXPECT_FALSE(log.matching(QStringLiteral("SingleInstance: could not listen on")).isEmpty());
    LocalSocketChannel next(kName, folder());
    EXPECT_FALSE(next.claim()) << "the lock stays the first copy's: no second copy runs over its profile";
}

TEST_F(SingleInstanceTest, SocketAndLockAreTheOwnersOnly) {
    // A temporary folder is created for its owner alone. It is opened here so that the other user
    // gets as far as the socket, and the refusal below comes from the socket's own mode.
    ASSERT_EQ(::chmod(QFile::encodeName(folder()).constData(), 0755), 0);
    LocalSocketChannel first(kName, folder());
    ASSERT_TRUE(first.claim());
    // Masks out the owner's bits: what is left for group and others must be zero. Failures print
    // in octal.
    EXPECT_EQ(modeOf(first.socketPath()) & 0077, 0u) << std::oct << modeOf(first.socketPath());
    EXPECT_EQ(modeOf(first.lockPath()) & 0077, 0u) << std::oct << modeOf(first.lockPath());
    // The mode checks above have run by now, so they count without root as well.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";

    QList<QStringList> got;
    QObject::connect(&first, &SingleInstanceChannel::received, [&got](const QStringList &a) { got << a; });
    // On Linux, connecting to a socket file takes write permission on it, so the kernel turns this
    // user away before the first copy sees anything.
    EXPECT_EQ(connectAsUser(first.socketPath(), 65534), EACCES);

    // Even with the socket opened up, the peer's credentials keep another user out.
    test::LogCapture log;
    ASSERT_EQ(::chmod(QFile::encodeName(first.socketPath()).constData(), 0777), 0);
    // The connect itself now succeeds, as the system completes it before the first copy looks at
    // who is there; the refusal shows in the log and in nothing being received.
    EXPECT_EQ(connectAsUser(first.socketPath(), 65534), 0);
    ASSERT_TRUE(waitUntil([&log]() { return log.contains(QStringLiteral("SingleInstance: a connection of another user refused")); }));
    test::spin(50ms);
    EXPECT_TRUE(got.isEmpty());
}

TEST_F(SingleInstanceTest, InvalidOrOversizedPayloadsAreDropped) {
    LocalSocketChannel first(kName, folder());
    ASSERT_TRUE(first.claim());
    QList<QStringList> got;
    QObject::connect(&first, &SingleInstanceChannel::received, [&got](const QStringList &a) { got << a; });
    test::LogCapture log;

    struct Case {
        QByteArray payload;
        const char *logFragment;
    };
    // One wrong element drops the whole message: "ok" is not passed on without the 3. The last
    // payload is a correct array of one string, four bytes over the limit through its brackets and
    // quotes, so its size is the one reason to refuse it.
    const Case cases[] = {
        {QByteArray("not json"), "not a JSON array of strings"},
        {QByteArray("{\"a\": 1}"), "not a JSON array of strings"},
        {QByteArray("[\"ok\", 3]"), "not a JSON array of strings"},
        {QByteArray("[[\"nested\"]]"), "not a JSON array of strings"},
        {QByteArray(""), "not a JSON array of strings"},
        {"[\"" + QByteArray(LocalSocketChannel::kMaxPayload, 'a') + "\"]", "payload over"},
    };
    for (const Case &c : cases) {
        // Several cases expect the same text, so a line left from the case before would satisfy
        // the wait at once.
        log.clear();
        sendRaw(first.socketPath(), c.payload);
        EXPECT_TRUE(waitUntil([&log, &c]() { return !log.matching(QString::fromLatin1(c.logFragment)).isEmpty(); }))
            << c.payload.left(40).toStdString();
    }
    // The channel still works afterwards, and an exact array of strings passes.
    sendRaw(first.socketPath(), "[\"https://a.example/x\"]");
    // A size of exactly one also shows that none of the bad payloads above was passed on.
    ASSERT_TRUE(waitUntil([&got]() { return got.size() == 1; }));
    EXPECT_EQ(got[0], QStringList{QStringLiteral("https://a.example/x")});
}

TEST(SingleInstancePayload, ParseTable) {
    struct Case {
        QByteArray payload;
        std::optional<QStringList> args;
    };
    // An empty array is a valid message with no arguments, distinct from nullopt for a refused
    // one. A null is not read as an empty string, and text after the closing bracket spoils the
    // whole message.
    const Case cases[] = {
        {QByteArray("[]"), QStringList{}},
        {QByteArray("[\"a\",\"b\"]"), QStringList{QStringLiteral("a"), QStringLiteral("b")}},
        {QByteArray("[\"\\u00e9\"]"), QStringList{QStringLiteral("é")}},
        {QByteArray("[null]"), std::nullopt},
        {QByteArray("\"a\""), std::nullopt},
        {QByteArray("[\"a\"] trailing"), std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(LocalSocketChannel::parsePayload(c.payload), c.args) << c.payload.toStdString();
}

TEST_F(SingleInstanceTest, ASlowSenderIsCutOffAndTheChannelGoesOn) {
    test::VirtualTime time;
    LocalSocketChannel first(kName, folder());
    ASSERT_TRUE(first.claim());
    test::LogCapture log;
    QLocalSocket idle;
    idle.connectToServer(first.socketPath());
    ASSERT_TRUE(idle.waitForConnected(2000));
    // The array is left open and the socket stays connected, so neither a complete message nor a
    // close can end the exchange, just the channel's time limit.
    idle.write("[\"never finished");
    idle.flush();
    EXPECT_TRUE(waitUntil([&log]() { return log.contains(QStringLiteral("SingleInstance: a hand-over took too long; dropped")); }));
}

// Run only as the child of AKilledFirstCopyDoesNotBlockTheNextStart: becomes the first copy,
// says so, and waits to be killed.
TEST(SingleInstanceChild, DISABLED_FirstCopyUntilKilled) {
    // Set by the parent test. When the disabled tests are run without it, this one fails here
    // instead of claiming some arbitrary folder.
    const QString dir = qEnvironmentVariable("ZORBEL_SI_DIR");
    ASSERT_FALSE(dir.isEmpty());
    LocalSocketChannel first(kName, dir);
    ASSERT_TRUE(first.claim());
    ASSERT_TRUE(first.listening());
    std::fputs("FIRST-COPY-READY\n", stdout);
    // Standard output to a pipe is buffered in full, so without the flush the parent would wait in
    // vain for the line. It is printed after listening has been checked, so the parent can rely on
    // both lock and socket.
    std::fflush(stdout);
    // A limit, so that a child whose parent died does not stay for good.
    test::spin(60s);
}

TEST_F(SingleInstanceTest, AKilledFirstCopyDoesNotBlockTheNextStart) {
    QProcess child;
    // Starts from the parent's environment, so the child keeps what the test program needs to load
    // and run.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZORBEL_SI_DIR"), folder());
    child.setProcessEnvironment(env);
    // The child is this same test program, told to run the one disabled test.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=SingleInstanceChild.DISABLED_FirstCopyUntilKilled"),
                 QStringLiteral("--gtest_also_run_disabled_tests")});
    ASSERT_TRUE(child.waitForStarted());
    QByteArray out;
    ASSERT_TRUE(waitUntil([&]() {
        out += child.readAllStandardOutput();
        return out.contains("FIRST-COPY-READY");
    }, 20s)) << out.toStdString();

    {
        // In a block of its own, so that this channel is gone before the child is killed and
        // cannot disturb the claim that follows.
        LocalSocketChannel second(kName, folder());
        EXPECT_FALSE(second.claim()) << "the child is the first copy while it lives";
    }
    child.kill(); // SIGKILL: no clean-up runs in the child
    // The process must really have ended, or its lock would still count as held by a live copy.
    ASSERT_TRUE(child.waitForFinished(10000));
    ASSERT_TRUE(QFile::exists(QDir(folder()).filePath(kName))) << "the killed copy leaves its socket behind";

    LocalSocketChannel next(kName, folder());
    // Two leftovers have to be overcome: the lock of a dead process, and the socket file, since
    // binding to a path that already exists fails.
    ASSERT_TRUE(next.claim());
    EXPECT_TRUE(next.listening());
    QList<QStringList> got;
    QObject::connect(&next, &SingleInstanceChannel::received, [&got](const QStringList &a) { got << a; });
    LocalSocketChannel later(kName, folder());
    EXPECT_FALSE(later.claim());
    EXPECT_TRUE(runSync(later.hand({QStringLiteral("after-kill")})));
    ASSERT_TRUE(waitUntil([&got]() { return got.size() == 1; }));
    EXPECT_EQ(got[0], QStringList{QStringLiteral("after-kill")});
}

TEST(SingleInstanceArguments, FileUrlsBecomeLocalPaths) {
    struct Case {
        const char *in;
        const char *out;
    };
    // Percent escapes are decoded, so my%20files becomes "my files". An empty host and localhost
    // both mean this machine, and the scheme matches in capitals too. A file on another host has
    // no local path and stays a URL, like the other links.
    for (const Case c : {Case{"file:///tmp/my%20files/a.torrent", "/tmp/my files/a.torrent"},
                         Case{"file://localhost/srv/b.torrent", "/srv/b.torrent"},
                         Case{"FILE:///c.torrent", "/c.torrent"},
                         Case{"file://otherhost/d.torrent", "file://otherhost/d.torrent"},
                         Case{"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},
                         Case{"https://example.com/file.zip", "https://example.com/file.zip"},
                         Case{"/already/a/path.torrent", "/already/a/path.torrent"}}) {
        EXPECT_EQ(SingleInstanceService::localArguments({QString::fromUtf8(c.in)}), QStringList{QString::fromUtf8(c.out)}) << c.in;
    }
}

// Another local user binds the (abstract, predictable) name of the channel before the first copy
// listens: the first copy runs and keeps the profile's lock; a later copy is not fooled into
// handing its links to the other user's socket, nor into starting beside the first copy. It tells
// its user and ends.
TEST_F(SingleInstanceTest, AnotherUsersSocketOnTheNameNeverLetsTwoCopiesRunOverOneProfile) {
    if (!AsNobody::possible()) GTEST_SKIP() << "needs root, setpriv and python3";
    const QString deep = deepFolder(folder());
    LocalSocketChannel first(kName, deep);
    // An abstract name has no leading slash. The script depends on it, as it puts a zero byte
    // before the name to bind the same address.
    ASSERT_FALSE(first.socketPath().startsWith(u'/'));
    AsNobody squatter(QStringLiteral("import socket, time\n"
                                     "s = socket.socket(socket.AF_UNIX)\n"
                                     "s.bind('\\0%1')\n"
                                     "s.listen(64)\n"
                                     "print('bound', flush=True)\n"
                                     "while True:\n"
                                     "    c, _ = s.accept()\n"
                                     "    c.close()\n")
                          .arg(first.socketPath()));
    // The name must be taken before the first copy claims. The script prints after listen(), so
    // from here on connections to it succeed.
    ASSERT_TRUE(waitUntil([&] { return squatter.printed("bound"); }, 20s)) << squatter.process.readAllStandardError().toStdString();

    test::LogCapture log;
    // Losing the name does not cost the first copy its lock, and that lock is what keeps the later
    // copy below from starting.
    ASSERT_TRUE(first.claim()) << "the first copy runs";
    EXPECT_FALSE(first.listening());

    test::VirtualTime time;
    SingleInstanceService::setChannel(std::make_shared<LocalSocketChannel>(kName, deep));
    std::optional<int> exitCode;
    SingleInstanceService::setExit([&exitCode](int code) { exitCode = code; });
    QStringList told;
    SingleInstanceService::setTellUser([&told](QString text) {
        told << text;
        return done();
    });
    bool completed = false;
    auto task = initThenMark({QStringLiteral("https://example.com/mine.zip")}, &completed);
    ASSERT_TRUE(waitUntil([&] { return completed || exitCode.has_value(); }, 20s)) << log.lines().join(u'\n').toStdString();
    EXPECT_FALSE(completed) << "a second copy over the same profile\n" << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(told, QStringList{S::alreadyRunningNoAnswer()});
    // The later copy did find a listening socket, so this line shows that it gave up because of
    // the socket's owner and not because nobody answered.
    EXPECT_FALSE(log.matching(QStringLiteral("belongs to another user; nothing handed over")).isEmpty());
}

// Another local user connecting in a loop makes the first copy refuse as fast as it connects:
// each refusal is counted, and the log gets one line with the count at most once a minute.
TEST_F(SingleInstanceTest, RefusalsOfAnotherUserAreCountedAndLoggedAtMostOnceAMinute) {
    if (!AsNobody::possible()) GTEST_SKIP() << "needs root, setpriv and python3";
    // The flood runs in real time; with the clock standing still, the minute between log lines
    // cannot run out in the middle of it.
    test::VirtualTime time(test::VirtualTime::Manual);
    LocalSocketChannel first(kName, deepFolder(folder()));
    ASSERT_TRUE(first.claim());
    ASSERT_TRUE(first.listening());
    QList<QStringList> got;
    QObject::connect(&first, &SingleInstanceChannel::received, [&got](const QStringList &a) { got << a; });
    test::LogCapture log;
    // Counts both wordings, the line for a single refusal and the one that carries a number.
    const auto refusalLines = [&log] {
        return log.matching(QStringLiteral("SingleInstance: a connection of another user refused")).size() +
               log.matching(QStringLiteral(" connections of other users refused")).size();
    };

    // The counter goes up right after connect, before the send, because the send may fail on a
    // connection already refused that still counts for the first copy.
    AsNobody flooder(QStringLiteral("import socket\n"
                                    "n = 0\n"
                                    "for i in range(300):\n"
                                    "    s = socket.socket(socket.AF_UNIX)\n"
                                    "    try:\n"
                                    "        s.connect('\\0%1'); n += 1\n"
                                    "        s.sendall(b'[\"x\"]')\n"
                                    "    except OSError:\n"
                                    "        pass\n"
                                    "    s.close()\n"
                                    "print('connected', n, flush=True)\n")
                         .arg(first.socketPath()));
    ASSERT_TRUE(waitUntil([&] { return flooder.process.state() == QProcess::NotRunning; }, 120s));
    // Every connection made reaches the first copy and is refused (a send may meet the refusal).
    ASSERT_TRUE(flooder.printed("connected ")) << flooder.out.toStdString() << flooder.process.readAllStandardError().toStdString();
    // Skips the ten characters of "connected ", so "connected 300" gives 300.
    const quint64 connected = flooder.out.mid(flooder.out.indexOf("connected ") + 10).trimmed().toULongLong();
    // At least two are needed: the first refusal is logged at once, and another has to be held
    // back for the later line to have something to count.
    ASSERT_GE(connected, 2u) << flooder.out.toStdString();
    // Waits for at least the number, then compares exactly, so a refusal counted twice fails as
    // well.
    ASSERT_TRUE(waitUntil([&] { return first.refusedConnections() >= connected; })) << first.refusedConnections();
    EXPECT_EQ(first.refusedConnections(), connected);
    EXPECT_EQ(refusalLines(), 1) << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("SingleInstance: a connection of another user refused")));

    // The minute after the first line: the others held back, in one line.
    Clock::advance(std::chrono::milliseconds(LocalSocketChannel::kRefusalLogInterval.count() - 1));
    // One millisecond short of the interval, still just the first line; the next step of 1 ms
    // reaches it.
    EXPECT_EQ(refusalLines(), 1);
    Clock::advance(std::chrono::milliseconds(1));
    // The first refusal already had its own line, so it is left out: with 300 connections this one
    // says 299.
    EXPECT_TRUE(log.contains(QStringLiteral("SingleInstance: %1 connections of other users refused").arg(connected - 1)))
        << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(refusalLines(), 2);
    EXPECT_TRUE(got.isEmpty()) << "nothing of theirs is passed on";
}
