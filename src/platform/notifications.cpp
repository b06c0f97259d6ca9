#include "platform/notifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QVariantMap>

#include <QDBusPendingCallWatcher>

#include "core/async.h"

#include "models/app_error.h"

namespace zorbel {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

std::unique_ptr<Notifier> Notifier::create() { return std::make_unique<FreedesktopNotifier>(); }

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
    call << QStringLiteral("Zorbel") << uint(0) << QStringLiteral("zorbel") << title << escapeBody(body) << QStringList()
         << QVariantMap() << int(-1);
    Promise<QDBusMessage> answered;
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [answered](QDBusPendingCallWatcher *w) mutable {
        answered.resolve(w->reply());
        w->deleteLater();
    });
    const QDBusMessage reply = co_await answered;
    if (reply.type() == QDBusMessage::ErrorMessage) throw AppError(reply.errorMessage());
}

} // namespace zorbel
