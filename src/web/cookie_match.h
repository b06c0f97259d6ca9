#pragma once

// Which cookies of a jar a request to a URL carries (RFC 6265, section 5.4), shared by the
// sniffer's mirror and the in-app browser's mirror:
//   - a domain cookie (".site") goes to the site and its subdomains, never to an IP address other
//     than its own; a host-only cookie (no leading ".") to that host alone;
//   - the request path must path-match the cookie's path (empty counts as "/");
//   - a Secure cookie goes only over https, and an expired cookie nowhere.
// Cookie values are secrets: nothing here writes them anywhere.

#include <QDateTime>
#include <QList>
#include <QNetworkCookie>
#include <QString>
#include <QUrl>

namespace zorbel::web {

bool cookieAppliesTo(const QNetworkCookie &cookie, const QUrl &url,
                     const QDateTime &now = QDateTime::currentDateTimeUtc());

// The cookies of the jar that apply to the URL, in the jar's order.
QList<QNetworkCookie> cookiesFor(const QList<QNetworkCookie> &jar, const QUrl &url);

// "name=value; name2=value2" of the cookies; "" for none.
QString cookieHeader(const QList<QNetworkCookie> &cookies);

} // namespace zorbel::web
