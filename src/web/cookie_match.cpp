/*
 * Decides which cookies a request carries by testing host, scheme, expiry and path, then joins the
 * chosen ones into a header value.
 */
#include "web/cookie_match.h"

#include <QHostAddress>
#include <QStringList>

namespace zorbel::web {

bool cookieAppliesTo(const QNetworkCookie &cookie, const QUrl &url, const QDateTime &now) {
    const QString host = url.host().toLower();
    if (host.isEmpty()) return false;
    if (cookie.isSecure() && url.scheme() != QLatin1String("https")) return false;
    if (cookie.expirationDate().isValid() && cookie.expirationDate() <= now) return false;

    const QString domain = cookie.domain().toLower();
    if (domain.startsWith(u'.')) {
        const QString site = domain.mid(1);
        if (site.isEmpty()) return false;
        // The dot stays in the suffix test, so ".site.org" matches "a.site.org" but not
        // "mysite.org"; a host that parses as an IP address must equal the site exactly.
        if (host != site && (!host.endsWith(domain) || !QHostAddress(host).isNull())) return false;
    } else if (domain.isEmpty() || host != domain) {
        return false;
    }

    const QString path = url.path().isEmpty() ? QStringLiteral("/") : url.path();
    const QString cookiePath = cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path();
    if (path == cookiePath) return true;
    // Cookie path "/docs" covers "/docs/a" but not "/docsearch". The index is in range because
    // path starts with cookiePath and the equal case has already returned.
    return path.startsWith(cookiePath) && (cookiePath.endsWith(u'/') || path.at(cookiePath.size()) == u'/');
}

QList<QNetworkCookie> cookiesFor(const QList<QNetworkCookie> &jar, const QUrl &url) {
    QList<QNetworkCookie> out;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QNetworkCookie &c : jar)
        if (cookieAppliesTo(c, url, now)) out.append(c);
    return out;
}

QString cookieHeader(const QList<QNetworkCookie> &cookies) {
    QStringList parts;
    for (const QNetworkCookie &c : cookies) parts.append(QString::fromUtf8(c.name() + '=' + c.value()));
    return parts.join(QStringLiteral("; "));
}

} // namespace zorbel::web
