// Notifications as the desktop's notification server receives them, on a private session bus: the
// exact Notify arguments, and a click on one bringing the window forward.

#include "desktop/notification_service.h"
#include "platform/notifications.h"
#include "platform/window.h"

#include "support/event_loop.h"
#include "support/test_bus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QWindow>

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::test;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

// Stands in for the desktop's notification server. The class info gives the interface name and the
// slots' parameter types give the D-Bus signature, so changing either means a client's Notify call
// no longer finds its method. Each call is recorded whole for the test to compare.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString app;
        uint replaces;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
    };
    std::vector<Call> calls;
public slots:
    uint Notify(const QString &app, uint replaces, const QString &icon, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int timeout) {
        calls.push_back({app, replaces, icon, summary, body, actions, hints, timeout});
        // The call is stored first, so the first notification gets 40 + 1 = 41, the id clicked
        // below.
        return uint(40 + calls.size());
    }
    // With body-markup announced, a body counts as markup, so literal angle brackets have to
    // arrive escaped.
    QStringList GetCapabilities() { return {q("body"), q("body-markup"), q("actions")}; }
};

} // namespace

TEST(NotificationsOnTheBus, NotifyCarriesTheTitleTheEscapedBodyAndOurEntryAndAClickSurfacesTheWindow) {
    TestBus bus;
    ASSERT_TRUE(bus.running());
    QDBusConnection server = bus.connect(q("fake-notifications"));
    FakeNotificationServer fake;
    // The object is in place before the name is taken, so whoever sees the service can already
    // call it.
    ASSERT_TRUE(server.registerObject(q("/org/freedesktop/Notifications"), &fake, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(server.registerService(q("org.freedesktop.Notifications")));

    // Never shown here, so it can only become visible through the click.
    QWindow window;
    MainWindow::set(&window);
    NotificationService::setNotifier(std::make_unique<FreedesktopNotifier>());
    runSync(NotificationService::show(q("Zorbel"), q("<b>Q3 & Q4</b> report.pdf")));
    // Has to stop the test on failure: front() on an empty vector is undefined.
    ASSERT_EQ(fake.calls.size(), 1u);
    const auto &call = fake.calls.front();
    EXPECT_EQ(call.app, q("Zorbel"));
    EXPECT_EQ(call.replaces, 0u);
    EXPECT_EQ(call.summary, q("Zorbel"));
    EXPECT_EQ(call.body, q("&lt;b&gt;Q3 &amp; Q4&lt;/b&gt; report.pdf"));
    // Actions come as pairs of key and label; the key "default" stands for a click on the
    // notification itself.
    EXPECT_EQ(call.actions, (QStringList{q("default"), q("Zorbel")}));
    EXPECT_EQ(call.hints.value(q("desktop-entry")).toString(), q("zorbel"));
    // -1 leaves the time on screen to the server.
    EXPECT_EQ(call.timeout, -1);

    // A click on another program's notification changes nothing; on ours, the window comes forward.
    auto invoke = [&server](uint id) {
        QDBusMessage signal = QDBusMessage::createSignal(q("/org/freedesktop/Notifications"), q("org.freedesktop.Notifications"),
                                                         q("ActionInvoked"));
        signal << id << q("default");
        server.send(signal);
    };
    // No notification got id 7. That nothing happens cannot be waited for, so the loop runs for a
    // fixed time before the check.
    invoke(7);
    spin(std::chrono::milliseconds(200));
    EXPECT_FALSE(window.isVisible());
    invoke(41);
    EXPECT_TRUE(waitUntil([&window] { return window.isVisible(); }));
    // The notifier and the window pointer are global, while the window is a local about to be
    // destroyed.
    NotificationService::setNotifier(nullptr);
    MainWindow::set(nullptr);
}

#include "notification_bus_gui_test.moc"
