/*
 * Shows desktop notifications over the session bus and reports clicks on them. notify() subscribes
 * to the server's signal, sends the call, waits for the reply without blocking and keeps the id
 * the server gave. A later ActionInvoked signal passes through the listener's handler, which
 * compares it with the kept ids before it calls onActivated.
 */
#include "platform/notifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QSet>
#include <QVariantMap>

#include <QDBusPendingCallWatcher>

#include "core/async.h"

#include "core/app_error.h"

namespace zorbel {

namespace {
// Serves as both the bus name and the interface name, so the calls below pass it twice.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

std::unique_ptr<Notifier> Notifier::create() { return std::make_unique<FreedesktopNotifier>(); }

// Hears the server's ActionInvoked signal.
class NotificationActions : public QObject {
    Q_OBJECT
public:
    std::function<void(uint, QString)> handler;
public slots:
    void onAction(uint id, const QString &action) {
        if (handler) handler(id, action);
    }
};

struct FreedesktopNotifier::Listener {
    NotificationActions actions;
    QSet<uint> sent; // ids of the notifications we showed
    bool connected = false;

    // A failed connect leaves the flag false, so the next notify() tries again. Once it is true
    // the slot is not connected a second time, which would run the handler twice for one click.
    void ensureConnected() {
        if (connected) return;
        connected = QDBusConnection::sessionBus().connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), &actions,
                                                          SLOT(onAction(uint, QString)));
    }
};

FreedesktopNotifier::FreedesktopNotifier() : _listener(std::make_unique<Listener>()) {
    // The signal may concern another program's notification, so the id must be one of ours.
    _listener->actions.handler = [this](uint id, const QString &action) {
        if (action == QLatin1String("default") && _listener->sent.contains(id) && onActivated) onActivated();
    };
}
// Defaulted here, where Listener is a complete type, as unique_ptr needs to delete it.
FreedesktopNotifier::~FreedesktopNotifier() = default;

QString FreedesktopNotifier::escapeBody(const QString &text) { return text.toHtmlEscaped(); }

bool FreedesktopNotifier::available() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    const auto reply = bus.interface()->isServiceRegistered(kService);
    if (reply.isValid() && reply.value()) return true;
    // The service may be started on demand.
    const auto activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(kService);
}

QCoro::Task<void> FreedesktopNotifier::notify(QString title, QString body) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    // Subscribed before the call goes out, so that no click can come before we listen.
    _listener->ensureConnected();
    // The id 0 replaces no earlier notification, and -1 leaves the display time to the server. The
    // actions are pairs of key and label; "default" is the key the handler looks for.
    call << QStringLiteral("Zorbel") << uint(0) << QStringLiteral("zorbel") << title << escapeBody(body)
         << QStringList{QStringLiteral("default"), QStringLiteral("Zorbel")}
         << QVariantMap{{QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopEntry)}} << int(-1);
    Promise<QDBusMessage> answered;
    // The watcher has no parent and deletes itself after handing over the reply.
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [answered](QDBusPendingCallWatcher *w) mutable {
        answered.resolve(w->reply());
        w->deleteLater();
    });
    const QDBusMessage reply = co_await answered;
    if (reply.type() == QDBusMessage::ErrorMessage) throw AppError(reply.errorMessage());
    if (!reply.arguments().isEmpty()) _listener->sent.insert(reply.arguments().first().toUInt());
}

} // namespace zorbel

#include "notifications.moc"
