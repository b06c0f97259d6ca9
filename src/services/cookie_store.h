#pragma once

// One Cookie header per site (root domain), kept in the preferences under "site_cookies".
// Cookie values are secrets: they are never written to the log, and at rest the stored map is
// encrypted (AES-256-GCM) under a random key that the user's secret store keeps.
//
// The key is asked for only when cookies are first needed, never at start-up: a read asks quietly
// (no dialog; a locked keyring counts as no answer) and its readers wait for it at most kKeyWait;
// the first store (the user signing in, a hand-off from the browser) may let the desktop ask for
// the keyring's password, and nobody waits for that answer. Until a key is at hand, and for the
// whole run when none comes, the cookies live in memory and their clear text is never written.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/async.h"

namespace zorbel {

class CookieStore {
public:
    static constexpr const char *kPrefsKey = "site_cookies";
    // The name of the map's key in the secret store.
    static constexpr const char *kSecretName = "site_cookies key";
    // The stored text of a protected map starts with this mark.
    static constexpr const char *kProtectedMark = "aes256gcm:";

    static CookieStore &instance();

    // The longest a reader waits for the key of the stored map.
    static constexpr std::chrono::milliseconds kKeyWait{3000};

    // Obtains the preferences and reads the stored text; the secret store is not asked. A map in
    // clear (an earlier build's) replaces the headers in memory at once; a stored value that is
    // not a JSON object leaves the store as it was, and a member whose value is not a text ends
    // the reading there. A protected map is opened once its key is at hand.
    QCoro::Task<void> load();
    // Waits (at most kKeyWait) until the stored map is open: its key read from the secret store,
    // or the store answered without one, or refused. At once when there is nothing to open.
    // Readers that need the stored cookies await this before forUrl.
    QCoro::Task<void> ensureOpen();
    // The header held for the root domain of the URL's host; none when there is none or the URL
    // has no host. A protected map not yet open is asked for (quietly) and not waited for.
    std::optional<QString> forUrl(const QString &url);
    // Stores the trimmed header for the URL's root domain; an empty header is ignored. Written
    // protected once a key is at hand (the first store may ask the user for the keyring).
    void setForUrl(const QString &url, const QString &cookie);
    // Forgets every header and writes the empty store (an empty map needs no key).
    void clearAll();

    // The site a host belongs to: lower-cased and trimmed, without one each of the leading "www.",
    // "m.", "mbasic.", "web.", "mobile." (tested in this order), then its registrable domain by the
    // Public Suffix List; an IP address or a host of one or two labels stays as it is.
    static QString rootDomain(const QString &host);

    // The number of sites with a stored header.
    int size() const { return int(_cookies.size()); }
    // Whether saves reach the preferences (a handle and a key from the secret store).
    bool persists() const { return _loaded && !_key.isEmpty(); }
    // A protected map is stored that is not open yet.
    bool awaitsKey() const { return _sealed.has_value(); }
    // The secret store has been asked for the key in this run (quietly, or with the user's leave).
    bool keyAsked() const { return _quiet != Attempt::none || _asking != Attempt::none; }

    // AES-256-GCM of a text under a 32-byte key: the mark, then base64 of nonce, cipher text and
    // tag. `open` gives none for a text that is not such a form or that fails its tag.
    static QString seal(const QByteArray &key, const QByteArray &plain);
    static std::optional<QByteArray> open(const QByteArray &key, const QString &sealed);

private:
    // Tests reach the reset through one friend, CookieStoreTestAccess
    // (tests/services/cookie_store_test_access.h).
    friend class CookieStoreTestAccess;

    // Forgets the key and the handle (tests start each case afresh).
    void _resetForTests();

    enum class Attempt { none, running, done };

    void _save();
    QByteArray _storedJson() const;
    void _askQuietly();
    void _askUser();
    QCoro::Task<void> _readKey(int generation);
    QCoro::Task<void> _obtainKey(int generation);
    void _adopt(const QByteArray &key);
    void _settle();

    QList<QPair<QString, QString>> _cookies;  // in insertion order
    bool _loaded = false;
    QByteArray _key;
    std::optional<QString> _sealed;  // a stored protected map, not yet open
    bool _clearOnDisk = false;       // the stored map is an earlier build's clear text
    bool _unsaved = false;           // changes waiting for a key
    Attempt _quiet = Attempt::none;  // the read that raises no dialog
    Attempt _asking = Attempt::none; // the one that may (after a store)
    bool _saidMemoryOnly = false;
    int _generation = 0;
    QList<Promise<void>> _waiting;   // readers in ensureOpen
};

} // namespace zorbel
