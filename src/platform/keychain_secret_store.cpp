/*
 * Stores and reads named secrets in the desktop keyring through the Secret Service on the session
 * bus. Reading searches by attributes, unlocks what it found if allowed, opens a session, fetches
 * the secret and decodes it. Writing finds or creates the default collection, unlocks it, opens a
 * session and creates the item. Where the service wants the user's consent it answers with a
 * prompt object, which is run to its end before the work goes on. Failures are returned as values,
 * and bus calls are awaited without blocking the event loop.
 */
#include "platform/keychain_secret_store.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QMap>
#include <QObject>

#include <optional>

#include "core/async.h"
#include "core/clock.h"
#include "platform/secret_service_replies.h"

namespace zorbel {

namespace {

const QString kBus = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceIface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionIface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kPromptIface = QStringLiteral("org.freedesktop.Secret.Prompt");
const QString kSessionIface = QStringLiteral("org.freedesktop.Secret.Session");
// D-Bus has no null object path, so the Secret Service answers "/" where there is no object or no
// prompt.
const QString kNoObject = QStringLiteral("/");

using Attributes = QMap<QString, QString>;

// The Secret Service's Secret struct: (session, parameters, value, content type).
struct WireSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

} // namespace

} // namespace zorbel

// Needs global scope and must come before the type is registered or put in a QVariant, hence the
// break in the namespace.
Q_DECLARE_METATYPE(zorbel::WireSecret)

namespace zorbel {

namespace {

// The order gives the wire signature (oayays): session path, two byte arrays, text. The reading
// operator must follow the same order.
QDBusArgument &operator<<(QDBusArgument &arg, const WireSecret &s) {
    arg.beginStructure();
    arg << s.session << s.parameters << s.value << s.contentType;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, WireSecret &s) {
    arg.beginStructure();
    arg >> s.session >> s.parameters >> s.value >> s.contentType;
    arg.endStructure();
    return arg;
}

void registerTypes() {
    // A static local runs its initializer once, so each read and write can call this cheaply. The
    // types must be known to QtDBus before a message carries them.
    static const bool once = [] {
        qDBusRegisterMetaType<WireSecret>();
        qDBusRegisterMetaType<Attributes>();
        return true;
    }();
    (void)once;
}

// Searching and storing share this set: read finds only items that carry the attributes write gave
// them. Changing a key or value here makes items stored earlier impossible to find.
Attributes attributesFor(const QString &name) {
    return {{QStringLiteral("server"), QString::fromLatin1(KeychainSecretStore::kService)},
            {QStringLiteral("user"), name},
            {QStringLiteral("type"), QStringLiteral("base64")},
            {QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain")}};
}

QDBusMessage method(const QString &path, const QString &iface, const QString &name) {
    return QDBusMessage::createMethodCall(kBus, path, iface, name);
}

// One call, answered (or failed) on the event loop; never blocks it.
QCoro::Task<QDBusMessage> call(QDBusMessage message) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // A missing bus becomes an error message, so callers handle it in the same way as a refused or
    // timed-out call.
    if (!bus.isConnected()) co_return QDBusMessage::createError(QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
                                                                QStringLiteral("no session bus"));
    Promise<QDBusMessage> answer;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, KeychainSecretStore::kCallLimitMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [answer](QDBusPendingCallWatcher *w) mutable {
        answer.resolve(w->reply());
        w->deleteLater();
    });
    co_return co_await answer;
}

// Anything but a proper method reply counts as failed, including the error made up for a missing
// bus.
bool failed(const QDBusMessage &reply) { return reply.type() != QDBusMessage::ReplyMessage; }

// A default-made path is empty, while the service sends "/"; both mean that there is no object.
bool none(const QDBusObjectPath &path) { return path.path().isEmpty() || path.path() == kNoObject; }

// Hears one prompt's Completed signal.
class PromptWatch : public QObject {
    Q_OBJECT
public:
    struct Outcome {
        // Dismissed by default, so an outcome made without an answer, after the time limit or a
        // failed start, reads as a refusal.
        bool dismissed = true;
        QVariant result;
    };
    Promise<Outcome> done;

public slots:
    void onCompleted(bool dismissed, const QDBusVariant &result) { done.resolve(Outcome{dismissed, result.variant()}); }
};

// Runs a prompt the service asked for: the desktop shows its dialog and the user answers it (or
// does not, and the dialog is dismissed after the limit). None when it was dismissed or refused.
QCoro::Task<std::optional<QVariant>> runPrompt(QDBusObjectPath prompt) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Lives in the coroutine's frame until the prompt is over; the signal connection and the timer
    // refer to it by plain pointer.
    auto watch = std::make_shared<PromptWatch>();
    // Listening before the prompt is started: its answer can come at once.
    if (!bus.connect(kBus, prompt.path(), kPromptIface, QStringLiteral("Completed"), watch.get(),
                     SLOT(onCompleted(bool, QDBusVariant))))
        co_return std::nullopt;
    const QString path = prompt.path();
    Promise<PromptWatch::Outcome> done = watch->done;
    singleShot(KeychainSecretStore::kPromptLimit, watch.get(), [path, done]() mutable {
        // Nobody answered: the dialog goes, and the request fails.
        detach(call(method(path, kPromptIface, QStringLiteral("Dismiss"))), QStringLiteral("keyring prompt dismissal"));
        done.resolve(PromptWatch::Outcome{});
    });
    QDBusMessage start = method(path, kPromptIface, QStringLiteral("Prompt"));
    start << QString();
    const QDBusMessage started = co_await call(start);
    // A prompt that could not be started will send no Completed signal, so the wait below is ended
    // here.
    if (failed(started)) done.resolve(PromptWatch::Outcome{});
    const PromptWatch::Outcome outcome = co_await done;
    bus.disconnect(kBus, path, kPromptIface, QStringLiteral("Completed"), watch.get(), SLOT(onCompleted(bool, QDBusVariant)));
    if (outcome.dismissed) co_return std::nullopt;
    co_return outcome.result;
}

// A session that carries secrets in clear over the bus (the bus is the user's own).
QCoro::Task<std::optional<QDBusObjectPath>> openSession() {
    QDBusMessage open = method(kServicePath, kServiceIface, QStringLiteral("OpenSession"));
    open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
    const QDBusMessage reply = co_await call(open);
    const std::optional<QDBusObjectPath> session = secret_service::readOpenSession(reply);
    // An answer whose path is "/" holds no usable session and is treated as a failure.
    if (!session || none(*session)) co_return std::nullopt;
    co_return session;
}

void closeSession(const QDBusObjectPath &session) {
    // Sent without waiting: the caller already has its result, and a failed close would not change
    // it.
    detach(call(method(session.path(), kSessionIface, QStringLiteral("Close"))), QStringLiteral("keyring session close"));
}

// Unlocks the objects through the desktop's dialog when the service asks for one; the objects
// now unlocked.
QCoro::Task<QList<QDBusObjectPath>> unlock(QList<QDBusObjectPath> objects) {
    QDBusMessage request = method(kServicePath, kServiceIface, QStringLiteral("Unlock"));
    request << QVariant::fromValue(objects);
    const QDBusMessage reply = co_await call(request);
    const std::optional<secret_service::UnlockAnswer> answer = secret_service::readUnlock(reply);
    if (!answer) co_return {};
    // The service may unlock objects at once and list them here, or hand back a prompt. With a
    // prompt, the list in the prompt's result is used instead.
    QList<QDBusObjectPath> unlocked = answer->unlocked;
    if (!none(answer->prompt)) {
        const std::optional<QVariant> result = co_await runPrompt(answer->prompt);
        // An empty list stands for failure as well as refusal, so callers need to test only
        // whether their object is in it.
        if (!result) co_return {};
        const std::optional<QList<QDBusObjectPath>> paths = secret_service::readPromptPaths(*result);
        if (!paths) co_return {};
        unlocked = *paths;
    }
    co_return unlocked;
}

// The default collection, unlocked; created (the desktop asks the user for its password) when
// there is none. None when it cannot be had.
QCoro::Task<std::optional<QDBusObjectPath>> defaultCollection() {
    QDBusMessage alias = method(kServicePath, kServiceIface, QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusMessage found = co_await call(alias);
    const std::optional<QDBusObjectPath> aliased = secret_service::readAlias(found);
    // A failed lookup stops here. Only a proper answer naming no collection leads to creating one,
    // so a bus error does not bring up the dialog for a new keyring.
    if (!aliased) co_return std::nullopt;
    QDBusObjectPath collection = *aliased;
    if (none(collection)) {
        QDBusMessage create = method(kServicePath, kServiceIface, QStringLiteral("CreateCollection"));
        create << QVariantMap{{QStringLiteral("org.freedesktop.Secret.Collection.Label"), QStringLiteral("Default keyring")}}
               << QStringLiteral("default");
        const QDBusMessage answer = co_await call(create);
        const std::optional<secret_service::PathAndPrompt> created = secret_service::readCreated(answer);
        if (!created) co_return std::nullopt;
        collection = created->path;
        // Either the collection exists at once and its path is given, or the path is "/" and the
        // prompt's result carries it. With neither, the check below gives up.
        if (none(collection) && !none(created->prompt)) {
            const std::optional<QVariant> result = co_await runPrompt(created->prompt);
            if (!result) co_return std::nullopt;
            const std::optional<QDBusObjectPath> made = secret_service::readPromptPath(*result);
            if (!made) co_return std::nullopt;
            collection = *made;
        }
        if (none(collection)) co_return std::nullopt;
    }
    QDBusMessage locked = method(collection.path(), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    locked << kCollectionIface << QStringLiteral("Locked");
    const QDBusMessage state = co_await call(locked);
    const std::optional<bool> isLocked = secret_service::readBooleanProperty(state);
    if (!isLocked) co_return std::nullopt;
    // Storing an item needs an unlocked collection. This applies to a newly created one too, as
    // its state is read in the same way.
    if (*isLocked) {
        QList<QDBusObjectPath> objects{collection};
        auto unlocking = unlock(std::move(objects));
        const QList<QDBusObjectPath> unlocked = co_await std::move(unlocking);
        if (!unlocked.contains(collection)) co_return std::nullopt;
    }
    co_return collection;
}

} // namespace

QCoro::Task<SecretRead> KeychainSecretStore::read(QString name, Prompting prompting) {
    registerTypes();
    SecretRead out;
    QDBusMessage search = method(kServicePath, kServiceIface, QStringLiteral("SearchItems"));
    search << QVariant::fromValue(attributesFor(name));
    const QDBusMessage answer = co_await call(search);
    // Only a well-formed answer without any item is "absent": the cookie store then makes a new key.
    const std::optional<secret_service::Paths> found = secret_service::readSearchItems(answer);
    // A failed or malformed search returns the result without marking it absent, so the caller can
    // tell it from a missing item.
    if (!found) co_return out;
    QList<QDBusObjectPath> unlocked = found->unlocked;
    const QList<QDBusObjectPath> locked = found->locked;
    if (unlocked.isEmpty() && locked.isEmpty()) {
        out.status = SecretRead::Status::absent;
        co_return out;
    }
    // One unlocked match is enough: locked ones are then left alone and no dialog appears.
    if (unlocked.isEmpty()) {
        // Unlocking shows the desktop's dialog: only for an act of the user.
        if (prompting == Prompting::never) co_return out;
        unlocked = co_await unlock(locked);
        if (unlocked.isEmpty()) co_return out;
    }
    const std::optional<QDBusObjectPath> session = co_await openSession();
    if (!session) co_return out;
    QDBusMessage get = method(kServicePath, kServiceIface, QStringLiteral("GetSecrets"));
    get << QVariant::fromValue(unlocked) << QVariant::fromValue(*session);
    const QDBusMessage secrets = co_await call(get);
    // Closed before the reply is examined, so the session ends on the failure paths below as well.
    // It must stay open until GetSecrets has answered, since the secret is delivered through it.
    closeSession(*session);
    const std::optional<std::optional<secret_service::Secret>> first = secret_service::readFirstSecret(secrets);
    // Two levels: the outer value is missing when no answer could be read, the inner one when the
    // answer held no secret. Neither is reported as absent.
    if (!first || !*first) co_return out;
    // Undoes the base64 of write: "AQID" gives the bytes 1, 2, 3. A character outside the alphabet
    // makes the whole decoding fail, where the default mode would skip it and return a wrong
    // value.
    const auto decoded = QByteArray::fromBase64Encoding((*first)->value, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) co_return out;
    out.status = SecretRead::Status::found;
    out.value = decoded.decoded;
    co_return out;
}

// True only when the service confirmed the item. There is no Prompting argument here: a write may
// show the dialogs for creating or unlocking the keyring.
QCoro::Task<bool> KeychainSecretStore::write(QString name, QByteArray value) {
    registerTypes();
    const std::optional<QDBusObjectPath> collection = co_await defaultCollection();
    if (!collection) co_return false;
    const std::optional<QDBusObjectPath> session = co_await openSession();
    if (!session) co_return false;
    QDBusMessage create = method(collection->path(), kCollectionIface, QStringLiteral("CreateItem"));
    const QVariantMap properties{
        {QStringLiteral("org.freedesktop.Secret.Item.Label"), QString::fromLatin1(kService)},
        {QStringLiteral("org.freedesktop.Secret.Item.Attributes"), QVariant::fromValue(attributesFor(name))}};
    // The value is stored as base64 text, matching the "type" attribute. The parameters stay empty
    // because a plain session has no cipher that would need them.
    const WireSecret secret{*session, QByteArray(), value.toBase64(), QStringLiteral("text/plain")};
    // The final true asks the service to replace an item with the same attributes. Without it a
    // second write would add another item, and read, which takes the first secret, could return
    // the old value.
    create << properties << QVariant::fromValue(secret) << true;
    const QDBusMessage reply = co_await call(create);
    const std::optional<secret_service::PathAndPrompt> created = secret_service::readCreated(reply);
    bool stored = created.has_value();
    // A path of "/" means the item is not stored yet: it counts only if a prompt follows and its
    // result names the item's path.
    if (created && none(created->path)) {
        stored = false;
        if (!none(created->prompt)) {
            const std::optional<QVariant> result = co_await runPrompt(created->prompt);
            stored = result && secret_service::readPromptPath(*result).has_value();
        }
    }
    // Closed only after a possible prompt has ended, because the secret being stored refers to
    // this session.
    closeSession(*session);
    co_return stored;
}

} // namespace zorbel

#include "keychain_secret_store.moc"
