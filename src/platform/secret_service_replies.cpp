/*
 * Turns replies of the Secret Service into typed values, or into none when their shape is not the
 * expected one. Each reader of a message first has argumentsOf() check the message type and the
 * whole signature, then takes the arguments through pathIn(), pathListIn() or containerIn(), which
 * check the type each QVariant really holds. The two prompt readers start from a bare QVariant, so
 * those inner checks are all they have.
 */
#include "platform/secret_service_replies.h"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QMetaType>

namespace zorbel::secret_service {

namespace {

// The reply's arguments when it is a reply of exactly that signature; none otherwise.
std::optional<QList<QVariant>> argumentsOf(const QDBusMessage &reply, const char *signature) {
    if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
    // An exact match, so a reply with an extra or missing argument is refused as a whole.
    if (reply.signature() != QLatin1String(signature)) return std::nullopt;
    return reply.arguments();
}

// A QVariant as QtDBus hands over a value of a basic type ("o"): the type itself, never converted.
std::optional<QDBusObjectPath> pathIn(const QVariant &value) {
    if (value.metaType() != QMetaType::fromType<QDBusObjectPath>()) return std::nullopt;
    return value.value<QDBusObjectPath>();
}

// A container as QtDBus hands it over: an argument still to be read, of that signature.
std::optional<QDBusArgument> containerIn(const QVariant &value, const char *signature) {
    if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
    QDBusArgument argument = value.value<QDBusArgument>();
    // At the start of an argument this is the signature of the whole container, so a list of
    // strings ("as") is refused where "ao" is wanted.
    if (argument.currentSignature() != QLatin1String(signature)) return std::nullopt;
    return argument;
}

// "ao".
std::optional<QList<QDBusObjectPath>> pathListIn(const QVariant &value) {
    // Kept const on purpose: QDBusArgument overloads some begin and end calls, and the const ones
    // read while the others write.
    const std::optional<QDBusArgument> argument = containerIn(value, "ao");
    if (!argument) return std::nullopt;
    QList<QDBusObjectPath> paths;
    argument->beginArray();
    while (!argument->atEnd()) {
        QDBusObjectPath path;
        *argument >> path;
        paths.append(path);
    }
    argument->endArray();
    return paths;
}

} // namespace

// The order is fixed by the reply: unlocked items first, locked ones second. Two empty lists are a
// valid answer, not a failure.
std::optional<Paths> readSearchItems(const QDBusMessage &reply) {
    const auto arguments = argumentsOf(reply, "aoao");
    if (!arguments || arguments->size() != 2) return std::nullopt;
    auto unlocked = pathListIn(arguments->at(0));
    auto locked = pathListIn(arguments->at(1));
    if (!unlocked || !locked) return std::nullopt;
    return Paths{std::move(*unlocked), std::move(*locked)};
}

// The variant that comes first is not looked at; the session's path is the second argument.
std::optional<QDBusObjectPath> readOpenSession(const QDBusMessage &reply) {
    const auto arguments = argumentsOf(reply, "vo");
    if (!arguments || arguments->size() != 2) return std::nullopt;
    return pathIn(arguments->at(1));
}

// A prompt path of "/" is the service's way to say that no dialog is needed. It is passed on
// unchanged, for the caller to test.
std::optional<UnlockAnswer> readUnlock(const QDBusMessage &reply) {
    const auto arguments = argumentsOf(reply, "aoo");
    if (!arguments || arguments->size() != 2) return std::nullopt;
    auto unlocked = pathListIn(arguments->at(0));
    const auto prompt = pathIn(arguments->at(1));
    if (!unlocked || !prompt) return std::nullopt;
    return UnlockAnswer{std::move(*unlocked), *prompt};
}

std::optional<PathAndPrompt> readCreated(const QDBusMessage &reply) {
    const auto arguments = argumentsOf(reply, "oo");
    if (!arguments || arguments->size() != 2) return std::nullopt;
    const auto path = pathIn(arguments->at(0));
    const auto prompt = pathIn(arguments->at(1));
    if (!path || !prompt) return std::nullopt;
    return PathAndPrompt{*path, *prompt};
}

// Here too "/" comes through as a path: it means that no collection has the alias.
std::optional<QDBusObjectPath> readAlias(const QDBusMessage &reply) {
    const auto arguments = argumentsOf(reply, "o");
    if (!arguments || arguments->size() != 1) return std::nullopt;
    return pathIn(arguments->at(0));
}

std::optional<bool> readBooleanProperty(const QDBusMessage &reply) {
    const auto arguments = argumentsOf(reply, "v");
    if (!arguments || arguments->size() != 1) return std::nullopt;
    if (arguments->at(0).metaType() != QMetaType::fromType<QDBusVariant>()) return std::nullopt;
    const QVariant inner = arguments->at(0).value<QDBusVariant>().variant();
    // Checked before toBool(), which converts: the string "no" would come out as true.
    if (inner.metaType() != QMetaType::fromType<bool>()) return std::nullopt;
    return inner.toBool();
}

// The outer optional is empty when the reply has the wrong shape, the inner one when the map holds
// no secret. Callers have to test both.
std::optional<std::optional<Secret>> readFirstSecret(const QDBusMessage &reply) {
    const auto arguments = argumentsOf(reply, "a{o(oayays)}");
    if (!arguments || arguments->size() != 1) return std::nullopt;
    const std::optional<QDBusArgument> map = containerIn(arguments->at(0), "a{o(oayays)}");
    if (!map) return std::nullopt;
    // The signature is the whole shape: every read below finds the type it reads.
    std::optional<Secret> first;
    map->beginMap();
    // Takes the first entry alone and leaves any others unread. The reads have to follow the
    // signature: the item's path, then the structure's session, parameters, value and content
    // type.
    if (!map->atEnd()) {
        QDBusObjectPath item;
        Secret secret;
        map->beginMapEntry();
        *map >> item;
        map->beginStructure();
        *map >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
        map->endStructure();
        map->endMapEntry();
        first = std::move(secret);
    }
    return first;
}

std::optional<QList<QDBusObjectPath>> readPromptPaths(const QVariant &result) { return pathListIn(result); }

std::optional<QDBusObjectPath> readPromptPath(const QVariant &result) { return pathIn(result); }

} // namespace zorbel::secret_service
