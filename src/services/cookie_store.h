#pragma once

// One Cookie header per site (root domain), kept in the preferences under "site_cookies".
// Cookie values are secrets: they are never written to the log.

#include <QHash>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace zorbel {

class CookieStore {
public:
    static constexpr const char *kPrefsKey = "site_cookies";

    static CookieStore &instance();

    // Reads the stored headers, replacing those in memory; a stored value that is not a JSON object
    // of texts leaves the store as it was.
    QCoro::Task<void> load();
    // The header stored for the root domain of the URL's host; none when there is none or the URL
    // has no host.
    std::optional<QString> forUrl(const QString &url) const;
    // Stores the trimmed header for the URL's root domain; an empty header is ignored.
    void setForUrl(const QString &url, const QString &cookie);
    // Forgets every header and writes the empty store.
    void clearAll();

    // The site a host belongs to: its last two labels ("m.youtube.com" → "youtube.com"), or three
    // under a country's generic second level ("shop.example.co.uk" → "example.co.uk"); an IP
    // address or a single label stays as it is.
    static QString rootDomain(const QString &host);

    // The number of sites with a stored header.
    int size() const { return int(_cookies.size()); }

private:
    void write();

    QHash<QString, QString> _cookies;
};

} // namespace zorbel
