/*
 * Obtains one system-wide shortcut from the desktop portal over the session bus. Binding checks
 * that the interface exists, creates a session, then asks for the shortcut in it; both requests
 * are answered by a Response signal on a request object, not by the method's reply. Once the
 * shortcut is granted, the Activated signal is connected and leads to the stored handler.
 * Releasing closes the session and clears the stored state, which also serves as the clean-up
 * after a failed binding.
 */
#include "platform/hotkey_portal.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QKeySequence>
#include <QRandomGenerator>

#include "core/async.h"

namespace zorbel {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kUnavailable = QStringLiteral("system-wide shortcuts are not available on this desktop");

// One shortcut as the portal's BindShortcuts takes it: a(sa{sv}).
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

// The order of the fields is the wire format: the id string, then the property map, inside one
// structure. The reading operator below must keep the same order.
QDBusArgument &operator<<(QDBusArgument &arg, const PortalShortcut &s) {
    arg.beginStructure();
    arg << s.id << s.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, PortalShortcut &s) {
    arg.beginStructure();
    arg >> s.id >> s.properties;
    arg.endStructure();
    return arg;
}

} // namespace
} // namespace zorbel

// The macro has to stand at global scope and before the type is used in a QVariant, so the
// namespaces are closed for it and opened again.
Q_DECLARE_METATYPE(zorbel::PortalShortcut)

namespace zorbel {
namespace {

// Letters and digits only, because the token becomes part of an object path; the random number
// keeps the paths of separate requests apart.
QString token() { return QStringLiteral("zorbel%1").arg(QRandomGenerator::system()->generate()); }

// "Ctrl+Alt+V" in the trigger notation of the GlobalShortcuts portal ("CTRL+ALT+v").
QString triggerOf(const QString &sequence) {
    const QKeySequence keys = QKeySequence::fromString(sequence, QKeySequence::PortableText);
    // An empty result tells bind that the text is not exactly one key stroke.
    if (keys.count() != 1) return {};
    const QKeyCombination c = keys[0];
    // The modifiers come out in this fixed order whatever the order in the text, with the key
    // last: "Meta+Shift+K" gives "SHIFT+LOGO+k".
    QStringList parts;
    if (c.keyboardModifiers() & Qt::ControlModifier) parts << QStringLiteral("CTRL");
    if (c.keyboardModifiers() & Qt::AltModifier) parts << QStringLiteral("ALT");
    if (c.keyboardModifiers() & Qt::ShiftModifier) parts << QStringLiteral("SHIFT");
    if (c.keyboardModifiers() & Qt::MetaModifier) parts << QStringLiteral("LOGO");
    parts << QKeySequence(c.key()).toString(QKeySequence::PortableText).toLower();
    return parts.join(QLatin1Char('+'));
}

// Sends one message and suspends until the reply, leaving the event loop free. After 10 seconds
// without an answer the watcher finishes with an error message, so callers only test the message
// type.
QCoro::Task<QDBusMessage> call(QDBusMessage message) {
    Promise<QDBusMessage> answer;
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message, 10000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [answer](QDBusPendingCallWatcher *w) mutable {
        answer.resolve(w->reply());
        w->deleteLater();
    });
    co_return co_await answer;
}

} // namespace

// The answer of one portal request, which arrives as a signal on the request's own object.
class PortalRequest : public QObject {
    Q_OBJECT
public:
    Promise<QVariantMap> done;
    // Holds the portal's response code, where 0 is success. Starting from another value means that
    // a request without an answer never counts as granted.
    uint code = 2;
public slots:
    void onResponse(uint response, const QVariantMap &results) {
        code = response;
        done.resolve(results);
    }
};

PortalHotkey::PortalHotkey() {
    // QtDBus can marshal the structure and its list only after both are registered, so this
    // happens before any bind.
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
}

PortalHotkey::~PortalHotkey() {
    QString ignored;
    unregisterAll(&ignored);
}

// Fails on purpose: the portal's answer needs the event loop, which a plain bool result cannot
// wait for.
bool PortalHotkey::registerHotkey(const QString &, std::function<void()>, QString *error) {
    if (error) *error = QStringLiteral("the desktop portal answers later: use bind");
    return false;
}

QCoro::Task<QString> PortalHotkey::bind(QString sequence, std::function<void()> onTrigger) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) co_return kUnavailable;
    QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    // The property is read only to learn whether this desktop has the interface; an error reply
    // means it has not, and the version number itself is not looked at.
    get << kInterface << QStringLiteral("version");
    const QDBusMessage version = co_await call(get);
    if (version.type() != QDBusMessage::ReplyMessage) co_return kUnavailable;
    const QString trigger = triggerOf(sequence);
    if (trigger.isEmpty()) co_return QStringLiteral("not a single key combination: ") + sequence;

    // The request objects are named after our bus name and a token of ours: listen before asking.
    QString sender = bus.baseService().mid(1);
    // Request paths hold the bus name without its colon and with underscores for points: ":1.42"
    // becomes "1_42", giving ".../request/1_42/" followed by the token.
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    // CreateSession
    QString sessionPath;
    {
        const QString t = token();
        const QString path = kPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + t;
        PortalRequest answer;
        bus.connect(kService, path, kRequest, QStringLiteral("Response"), &answer, SLOT(onResponse(uint, QVariantMap)));
        QDBusMessage create = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CreateSession"));
        // The portal builds the request path from handle_token, so it must be the same token as in
        // the path listened to above. The session gets a token of its own.
        create << QVariantMap{{QStringLiteral("handle_token"), t}, {QStringLiteral("session_handle_token"), token()}};
        const QDBusMessage reply = co_await call(create);
        // An error reply means that no request was started and no Response will follow, so it
        // returns without waiting.
        if (reply.type() != QDBusMessage::ReplyMessage) {
            bus.disconnect(kService, path, kRequest, QStringLiteral("Response"), &answer, SLOT(onResponse(uint, QVariantMap)));
            co_return QStringLiteral("the desktop portal refused a shortcut session: ") + reply.errorMessage();
        }
        // The method's reply only confirms the request; the session handle comes with the Response
        // signal, awaited for up to 60 seconds.
        const QVariantMap results = co_await withTimeout(awaitMap(answer.done), std::chrono::milliseconds(60000),
                                                         QStringLiteral("shortcut session"));
        bus.disconnect(kService, path, kRequest, QStringLiteral("Response"), &answer, SLOT(onResponse(uint, QVariantMap)));
        if (answer.code != 0) co_return QStringLiteral("the desktop portal gave no shortcut session");
        sessionPath = results.value(QStringLiteral("session_handle")).toString();
        if (sessionPath.isEmpty()) co_return QStringLiteral("the desktop portal gave no shortcut session");
    }
    // Stored before the binding is asked for, so that unregisterAll can close this session if the
    // binding fails.
    _session = sessionPath;

    // BindShortcuts
    const QString id = QStringLiteral("quick-add");
    {
        const QString t = token();
        const QString path = kPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + t;
        PortalRequest answer;
        bus.connect(kService, path, kRequest, QStringLiteral("Response"), &answer, SLOT(onResponse(uint, QVariantMap)));
        QDBusMessage bindCall = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("BindShortcuts"));
        // The trigger is only a preference: the desktop decides which keys activate the shortcut,
        // and may ask the user.
        QList<PortalShortcut> shortcuts{{id, {{QStringLiteral("description"), QStringLiteral("Quick add from the clipboard")},
                                              {QStringLiteral("preferred_trigger"), trigger}}}};
        bindCall << QVariant::fromValue(QDBusObjectPath(sessionPath)) << QVariant::fromValue(shortcuts) << QString()
                 << QVariantMap{{QStringLiteral("handle_token"), t}};
        const QDBusMessage reply = co_await call(bindCall);
        // The failure is kept rather than returned at once, so that the signal is disconnected on
        // both paths before the session is closed.
        QString failure;
        if (reply.type() != QDBusMessage::ReplyMessage) {
            failure = QStringLiteral("the desktop portal refused the shortcut: ") + reply.errorMessage();
        } else {
            // Here only the response code counts; the returned map is not used.
            co_await withTimeout(awaitMap(answer.done), std::chrono::milliseconds(60000), QStringLiteral("shortcut binding"));
            if (answer.code != 0) failure = QStringLiteral("the shortcut was not granted");
        }
        bus.disconnect(kService, path, kRequest, QStringLiteral("Response"), &answer, SLOT(onResponse(uint, QVariantMap)));
        if (!failure.isEmpty()) {
            QString ignored;
            unregisterAll(&ignored);
            co_return failure;
        }
    }
    _id = id;
    _onTrigger = std::move(onTrigger);
    // Connected last, when the session, id and handler that onActivated relies on are all set.
    bus.connect(kService, kPath, kInterface, QStringLiteral("Activated"), this,
                SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    co_return QString();
}

// Wraps the promise in a task, the form in which it is handed to withTimeout.
QCoro::Task<QVariantMap> PortalHotkey::awaitMap(Promise<QVariantMap> promise) { co_return co_await promise; }

bool PortalHotkey::unregisterAll(QString *) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session there is nothing to disconnect or close, so repeated calls do no harm.
    if (!_session.isEmpty()) {
        bus.disconnect(kService, kPath, kInterface, QStringLiteral("Activated"), this,
                       SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
        // Closing the session makes the portal drop its shortcuts. The reply is not awaited, so
        // this also works from the destructor.
        bus.asyncCall(QDBusMessage::createMethodCall(kService, _session, QStringLiteral("org.freedesktop.portal.Session"),
                                                     QStringLiteral("Close")));
    }
    _session.clear();
    _id.clear();
    _onTrigger = nullptr;
    return true;
}

void PortalHotkey::onActivated(const QDBusObjectPath &session, const QString &id, qulonglong, const QVariantMap &) {
    // Drops activations that belong to another session or shortcut, such as a late one from a
    // session already closed.
    if (session.path() != _session || id != _id) return;
    // A copy, because the handler may call unregisterAll, which clears _onTrigger while it runs.
    const std::function<void()> onTrigger = _onTrigger;
    if (onTrigger) onTrigger();
}

} // namespace zorbel

#include "hotkey_portal.moc"
