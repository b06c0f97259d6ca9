// The quick-add hotkey through the desktop portal's GlobalShortcuts interface, as Wayland sessions
// offer it. No desktop with the portal runs here: a private session bus (dbus-daemon) carries a
// small portal of the test's own (a child run of this binary) that speaks the interface's
// requests, sessions and signals; the program runs offscreen, so no X display is at hand.

#include "desktop/quick_add_service.h"
#include "platform/clipboard.h"
#include "platform/hotkey.h"

#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/peer_programs.h"
#include "support/test_bus.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

#include <iostream>

using namespace zorbel;
using namespace zorbel::test;
using namespace std::chrono_literals;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

const QString kPortalPath = q("/org/freedesktop/portal/desktop");
const QString kShortcuts = q("org.freedesktop.portal.GlobalShortcuts");

// A session bus of the test's own.
using Bus = TestBus;

// Runs this binary again with only one test chosen: "Child_Portal" becomes the filter
// HotkeyPortal.DISABLED_Child_Portal. The DISABLED_ prefix keeps the child tests out of a normal
// run, so the extra flag is needed to run them at all. The bus address goes into the child's
// environment because the child picks its bus through QDBusConnection::sessionBus(), which reads
// it there.
void startChild(QProcess &child, const Bus &bus, const char *test, bool deny = false) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(q("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    env.insert(q("QT_QPA_PLATFORM"), q("offscreen"));
    env.remove(q("DISPLAY"));
    if (deny) env.insert(q("ZORBEL_TEST_PORTAL_DENY"), q("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {q("--gtest_also_run_disabled_tests"), q("--gtest_filter=HotkeyPortal.DISABLED_") + q(test)});
}

void runChild(const Bus &bus, const char *test) {
    QProcess child;
    startChild(child, bus, test);
    ASSERT_TRUE(waitUntil([&child] { return child.state() == QProcess::NotRunning; }, 60s));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A filter that matches no test can also end with exit code 0, so the summary line has to
    // prove that exactly one test ran and passed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

// Ends the test's portal when dropped.
struct PortalProcess : QProcess {
    ~PortalProcess() override {
        kill();
        waitForFinished(5000);
    }
};

// Runs the test's portal on the bus until the returned process is dropped.
std::unique_ptr<QProcess> startPortal(const Bus &bus, bool deny) {
    std::unique_ptr<QProcess> portal = std::make_unique<PortalProcess>();
    startChild(*portal, bus, "Child_Portal", deny);
    // Waits for the ready line or an early exit, so a portal that fails to start does not use up
    // the 30 seconds; callers tell the two apart by state(). peek leaves the output in the buffer,
    // which lets them still print it with readAll().
    waitUntil([&portal] { return portal->state() == QProcess::NotRunning || portal->peek(1 << 16).contains("portal ready"); }, 30s);
    return portal;
}

// The portal's side of GlobalShortcuts: sessions, bindings (granted unless told to deny, and only
// for the trigger CTRL+ALT+v), Activated for every open session when the test presses the key.
class TestPortal : public QDBusVirtualObject {
public:
    explicit TestPortal(bool deny) : _deny(deny) {}
    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &m, const QDBusConnection &bus) override {
        QDBusConnection connection = bus;
        const QString member = m.member();
        // The property name is not looked at: any property of GlobalShortcuts reads as 1, wrapped
        // in a variant as Properties.Get requires, and other interfaces are refused.
        if (m.interface() == q("org.freedesktop.DBus.Properties") && member == q("Get")) {
            if (m.arguments().value(0).toString() != kShortcuts) return false;
            connection.send(m.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
            return true;
        }
        // Request and session paths contain the caller's unique bus name in a form allowed in
        // object paths: ":1.42" loses its colon and becomes "1_42".
        QString sender = m.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        // Answers in the two steps of a portal request: the method reply carries the request path
        // at once, then Response on that path carries the result. With token "t1" from ":1.42" the
        // path is /org/freedesktop/portal/desktop/request/1_42/t1. The signal goes to the caller
        // alone.
        auto respond = [&](const QString &token, uint code, const QVariantMap &results) {
            const QString request = kPortalPath + q("/request/") + sender + QLatin1Char('/') + token;
            connection.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            QDBusMessage signal = QDBusMessage::createTargetedSignal(m.service(), request, q("org.freedesktop.portal.Request"), q("Response"));
            signal << code << results;
            connection.send(signal);
        };
        if (m.interface() == kShortcuts && member == q("CreateSession")) {
            const QVariantMap options = qdbus_cast<QVariantMap>(m.arguments().value(0));
            const QString session = kPortalPath + q("/session/") + sender + QLatin1Char('/') + options.value(q("session_handle_token")).toString();
            _open.insert(session);
            respond(options.value(q("handle_token")).toString(), 0, {{q("session_handle"), session}});
            return true;
        }
        if (m.interface() == kShortcuts && member == q("BindShortcuts")) {
            const QString session = qdbus_cast<QDBusObjectPath>(m.arguments().value(0)).path();
            // The list arrives still marshalled, so it has to be read in wire order: an array of
            // structures, each an id followed by a property map.
            const QDBusArgument shortcuts = m.arguments().value(1).value<QDBusArgument>();
            QStringList triggers;
            shortcuts.beginArray();
            while (!shortcuts.atEnd()) {
                QString id;
                QVariantMap properties;
                shortcuts.beginStructure();
                shortcuts >> id >> properties;
                shortcuts.endStructure();
                triggers << id + QLatin1Char('=') + properties.value(q("preferred_trigger")).toString();
            }
            shortcuts.endArray();
            const QVariantMap options = qdbus_cast<QVariantMap>(m.arguments().value(3));
            // The whole list is compared, so a second shortcut, another id or a different spelling
            // of the trigger is refused just like an unknown session.
            const bool granted = !_deny && _open.contains(session) && triggers == QStringList{q("quick-add=CTRL+ALT+v")};
            if (granted) _bound.insert(session);
            respond(options.value(q("handle_token")).toString(), granted ? 0 : 1, {});
            return true;
        }
        // Close is called on the session's own path, which is the very string stored by
        // CreateSession, so m.path() serves as the key in both sets.
        if (m.interface() == q("org.freedesktop.portal.Session") && member == q("Close")) {
            _open.remove(m.path());
            _bound.remove(m.path());
            connection.send(m.createReply());
            return true;
        }
        if (m.interface() == q("org.zorbel.TestPortal") && member == q("Press")) {
            for (const QString &session : std::as_const(_bound)) {
                QDBusMessage activated = QDBusMessage::createSignal(kPortalPath, kShortcuts, q("Activated"));
                activated << QVariant::fromValue(QDBusObjectPath(session)) << q("quick-add") << qulonglong(1) << QVariantMap();
                connection.send(activated);
            }
            connection.send(m.createReply(uint(_bound.size())));
            return true;
        }
        return false;
    }

private:
    bool _deny;
    QSet<QString> _open;
    // Always a subset of _open: a session enters only while it is open, and Close takes it out of
    // both.
    QSet<QString> _bound;
};

// Asks the test's portal to press the key; gives how many sessions it was sent to.
uint press() {
    // A failed or timed-out call carries no number in its reply, so it gives 0 as well.
    QDBusMessage call = QDBusMessage::createMethodCall(q("org.freedesktop.portal.Desktop"), kPortalPath, q("org.zorbel.TestPortal"), q("Press"));
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    return reply.arguments().value(0).toUInt();
}

} // namespace

TEST(HotkeyPortal, AGrantedShortcutHandsTheClipboardOver) {
    ZORBEL_NEEDS_PEER_PROGRAMS(q("dbus-daemon"));
    Bus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    auto portal = startPortal(bus, false);
    ASSERT_EQ(portal->state(), QProcess::Running) << portal->readAll().toStdString();
    runChild(bus, "Child_Granted");
}

TEST(HotkeyPortal, ADeniedShortcutOrNoPortalFailsWithTheLogLine) {
    ZORBEL_NEEDS_PEER_PROGRAMS(q("dbus-daemon"));
    Bus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    // Has to run before startPortal, while nobody on this bus owns the portal's name.
    runChild(bus, "Child_NoPortal");
    auto portal = startPortal(bus, true);
    ASSERT_EQ(portal->state(), QProcess::Running) << portal->readAll().toStdString();
    runChild(bus, "Child_Denied");
}

TEST(HotkeyPortal, DISABLED_Child_Portal) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    TestPortal portal(qEnvironmentVariableIsSet("ZORBEL_TEST_PORTAL_DENY"));
    // SubPath brings calls on session paths, such as Close, to the same object. The object is
    // registered before the name, so whoever sees the name finds the portal already answering.
    ASSERT_TRUE(bus.registerVirtualObject(kPortalPath, &portal, QDBusConnection::SubPath));
    ASSERT_TRUE(bus.registerService(q("org.freedesktop.portal.Desktop")));
    // endl flushes; output to a pipe is otherwise held back in the buffer and the parent would
    // wait in vain.
    std::cout << "portal ready" << std::endl;
    spin(60s); // ended by the parent
}

TEST(HotkeyPortal, DISABLED_Child_Granted) {
    QuickAddService quickAdd(GlobalHotkey::create());
    QStringList handed;
    LogCapture log;
    runSync(quickAdd.init(true, [&handed](QString text) { handed << text; }));
    ASSERT_TRUE(quickAdd.isRegistered()) << log.lines().join(q("\n")).toStdString();
    Clipboard::setText(q(" https://example.com/p.zip "));
    EXPECT_EQ(press(), 1u);
    EXPECT_TRUE(waitUntil([&handed] { return !handed.isEmpty(); }));
    EXPECT_EQ(handed, QStringList{q("https://example.com/p.zip")});

    // Released: the session is closed, a press reaches nobody.
    runSync(quickAdd.setEnabled(false));
    EXPECT_FALSE(quickAdd.isRegistered());
    // Pressed again until the count is 0, which leaves the portal time to handle the Close; the
    // size check below then shows that no press handed the clipboard over a second time.
    EXPECT_TRUE(waitUntil([] { return press() == 0u; }));
    EXPECT_EQ(handed.size(), 1);
}

TEST(HotkeyPortal, DISABLED_Child_Denied) {
    QuickAddService quickAdd(GlobalHotkey::create());
    LogCapture log;
    runSync(quickAdd.init(true, [](QString) {}));
    EXPECT_FALSE(quickAdd.isRegistered());
    // Response code 1 from the portal leads to this text, which differs from the one logged when
    // no portal is there.
    EXPECT_EQ(log.matching(q("Quick-add shortcut could not be registered: the shortcut was not granted")).size(), 1)
        << log.lines().join(q("\n")).toStdString();
}

TEST(HotkeyPortal, DISABLED_Child_NoPortal) {
    QuickAddService quickAdd(GlobalHotkey::create());
    LogCapture log;
    runSync(quickAdd.init(true, [](QString) {}));
    EXPECT_FALSE(quickAdd.isRegistered());
    EXPECT_EQ(log.matching(q("Quick-add shortcut could not be registered: system-wide shortcuts are not available on this desktop")).size(), 1)
        << log.lines().join(q("\n")).toStdString();
}
