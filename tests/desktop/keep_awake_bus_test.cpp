// Keeping the machine awake as logind sees it, on a private system bus: one Inhibit call while
// downloads run, and the lock gone once they stop.

#include "desktop/keep_awake_service.h"
#include "platform/keep_awake.h"

#include "support/event_loop.h"
#include "support/test_bus.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace zorbel;
using namespace zorbel::test;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

// logind's Manager: each Inhibit hands out the write end of a pipe and keeps the read end, which
// reports the end of the lock once every copy of the write end is closed.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    QStringList calls;
    std::vector<int> locks;
    ~FakeLogind() override {
        for (int fd : locks) ::close(fd);
    }
    // True while the lock handed out at `index` is still held by someone.
    bool held(size_t index) const {
        pollfd p{locks.at(index), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
public slots:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode) {
        calls << QStringList{what, who, why, mode}.join(u'|');
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return {};
        locks.push_back(fds[0]);
        QDBusUnixFileDescriptor handed(fds[1]);
        ::close(fds[1]);
        return handed;
    }
};

} // namespace

TEST(KeepAwakeOnTheBus, OneLockWhileEnabledAndNoneOnceDisabled) {
    TestBus bus(true);
    ASSERT_TRUE(bus.running());
    auto owned = std::make_unique<LogindSleepInhibitor>();
    LogindSleepInhibitor *inhibitor = owned.get();
    KeepAwakeService::setInhibitor(std::move(owned));

    EXPECT_FALSE(KeepAwakeService::isOn());
    QDBusConnection system = bus.connect(q("fake-logind"));
    FakeLogind logind;
    ASSERT_TRUE(system.registerObject(q("/org/freedesktop/login1"), &logind, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(system.registerService(q("org.freedesktop.login1")));

    // Enabled twice: one lock. Disabled twice: the lock ends once, and nothing more is asked.
    KeepAwakeService::enable();
    KeepAwakeService::enable();
    EXPECT_TRUE(KeepAwakeService::isOn());
    ASSERT_TRUE(waitUntil([&] { return inhibitor->holding(); }));
    EXPECT_EQ(logind.calls, QStringList{q("sleep|Zorbel|Downloads are running|block")});
    EXPECT_TRUE(logind.held(0));

    KeepAwakeService::disable();
    KeepAwakeService::disable();
    EXPECT_FALSE(KeepAwakeService::isOn());
    EXPECT_TRUE(waitUntil([&] { return !logind.held(0); })) << "the lock ends with the downloads";
    EXPECT_EQ(logind.calls.size(), 1);

    // Enabled and disabled again before logind answers: the lock it hands out is dropped at once.
    KeepAwakeService::enable();
    KeepAwakeService::disable();
    ASSERT_TRUE(waitUntil([&] { return logind.locks.size() == 2; }));
    EXPECT_TRUE(waitUntil([&] { return !logind.held(1); }));
    EXPECT_FALSE(inhibitor->holding());
    EXPECT_FALSE(KeepAwakeService::isOn());

    // logind gone from the bus: the request fails, and the service still knows it asked.
    ASSERT_TRUE(system.unregisterService(q("org.freedesktop.login1")));
    KeepAwakeService::enable();
    EXPECT_TRUE(KeepAwakeService::isOn());
    KeepAwakeService::disable();
    EXPECT_FALSE(KeepAwakeService::isOn());
    KeepAwakeService::setInhibitor(nullptr);
}

#include "keep_awake_bus_test.moc"
