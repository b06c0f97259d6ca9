#pragma once

// One Cookie header per site (root domain), kept in the preferences under "site_cookies".
// Cookie values are secrets: they are never written to the log, and at rest the stored map is
// encrypted (AES-256-GCM) under a random key that the user's secret store keeps. When no secret
// store answers, the cookies live in memory for the run and nothing is written.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace zorbel {

class CookieStore {
public:
    static constexpr const char *kPrefsKey = "site_cookies";
    // The name of the map's key in the secret store.
    static constexpr const char *kSecretName = "site_cookies key";
    // The stored text of a protected map starts with this mark.
    static constexpr const char *kProtectedMark = "aes256gcm:";

    static CookieStore &instance();

    // Obtains the preferences and the key, then reads the stored headers, replacing those in memory;
    // a stored value that is not a JSON object leaves the store as it was, and a member whose value
    // is not a text ends the reading there. A map stored in clear by an earlier build is written
    // back protected at once.
    QCoro::Task<void> load();
    // The header stored for the root domain of the URL's host; none when there is none or the URL
    // has no host.
    std::optional<QString> forUrl(const QString &url) const;
    // Stores the trimmed header for the URL's root domain; an empty header is ignored.
    void setForUrl(const QString &url, const QString &cookie);
    // Forgets every header and writes the empty store.
    void clearAll();

    // The site a host belongs to: lower-cased and trimmed, without one each of the leading "www.",
    // "m.", "mbasic.", "web.", "mobile." (tested in this order), then its registrable domain by the
    // Public Suffix List; an IP address or a host of one or two labels stays as it is.
    static QString rootDomain(const QString &host);

    // The number of sites with a stored header.
    int size() const { return int(_cookies.size()); }
    // Whether saves reach the preferences (a handle and a key from the secret store).
    bool persists() const { return _loaded && !_key.isEmpty(); }

    // AES-256-GCM of a text under a 32-byte key: the mark, then base64 of nonce, cipher text and
    // tag. `open` gives none for a text that is not such a form or that fails its tag.
    static QString seal(const QByteArray &key, const QByteArray &plain);
    static std::optional<QByteArray> open(const QByteArray &key, const QString &sealed);

    // Forgets the key and the handle (tests start each case afresh).
    void _resetForTests();

private:
    void _save();
    QByteArray _storedJson() const;

    QList<QPair<QString, QString>> _cookies;  // in insertion order
    bool _loaded = false;
    QByteArray _key;
};

} // namespace zorbel
