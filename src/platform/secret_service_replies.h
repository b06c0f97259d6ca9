#pragma once

// Reading the answers of the freedesktop Secret Service. Whatever owns the service's name on the
// session bus answers our calls, and a buggy or hostile program may answer with any D-Bus types at
// all: every reply's signature is compared with the one the interface gives before a value is
// read, and a reply of any other shape gives none. The caller treats none as "no keyring
// answered" (never as "no such secret", which would make the cookie store create a new key and
// lose the stored cookies, and never as a secret).
//
//   const auto found = secret_service::readSearchItems(reply);   // "aoao"
//   if (!found) co_return unavailable;

#include <QByteArray>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

namespace zorbel::secret_service {

// The objects a search or an unlock gave.
struct Paths {
    QList<QDBusObjectPath> unlocked;
    QList<QDBusObjectPath> locked;
};

// An object and a prompt, either of them "/" (CreateItem, CreateCollection, Unlock's prompt).
struct PathAndPrompt {
    QDBusObjectPath path;
    QDBusObjectPath prompt;
};

struct UnlockAnswer {
    QList<QDBusObjectPath> unlocked;
    QDBusObjectPath prompt;
};

// One Secret struct (session, parameters, value, content type).
struct Secret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

// Service.SearchItems: (unlocked "ao", locked "ao").
std::optional<Paths> readSearchItems(const QDBusMessage &reply);
// Service.OpenSession: (output "v", session "o"); the session path.
std::optional<QDBusObjectPath> readOpenSession(const QDBusMessage &reply);
// Service.Unlock: (unlocked "ao", prompt "o").
std::optional<UnlockAnswer> readUnlock(const QDBusMessage &reply);
// Collection.CreateItem and Service.CreateCollection: (object "o", prompt "o").
std::optional<PathAndPrompt> readCreated(const QDBusMessage &reply);
// Service.ReadAlias: (collection "o").
std::optional<QDBusObjectPath> readAlias(const QDBusMessage &reply);
// Properties.Get of a boolean property: ("v" holding "b").
std::optional<bool> readBooleanProperty(const QDBusMessage &reply);
// Service.GetSecrets: ("a{o(oayays)}"); the secret of the first item, or an empty optional inside
// when the map is empty.
std::optional<std::optional<Secret>> readFirstSecret(const QDBusMessage &reply);

// The result a Prompt's Completed signal carries (its "v"): the objects an unlock prompt unlocked
// ("ao"), or the object a create prompt made ("o").
std::optional<QList<QDBusObjectPath>> readPromptPaths(const QVariant &result);
std::optional<QDBusObjectPath> readPromptPath(const QVariant &result);

} // namespace zorbel::secret_service
