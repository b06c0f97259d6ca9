/*
 * Checks which cookies of a jar go with a request and how they are joined into a Cookie header.
 * One table varies domain, path and the Secure flag against a URL, a second test moves the expiry
 * around a fixed moment, and the last runs selection and header building together on a small jar.
 * Cookies are built in memory, so no network or browser profile is involved.
 */
#include "web/cookie_match.h"

#include <gtest/gtest.h>

using namespace zorbel::web;

namespace {

// A leading dot in the domain makes a domain cookie that subdomains also receive; without the dot
// it is host-only. No expiry is set, so the result is a session cookie.
QNetworkCookie cookie(const char *name, const char *domain, const char *path = "/", bool secure = false) {
    QNetworkCookie c(name, "v");
    c.setDomain(QString::fromLatin1(domain));
    c.setPath(QString::fromLatin1(path));
    c.setSecure(secure);
    return c;
}

struct MatchCase {
    const char *what;
    QNetworkCookie cookie;
    const char *url;
    bool applies;
};

// Matches must fall on a boundary. The host badsite.test ends in site.test but not in .site.test,
// and the path /signin covers /signin/account but not /signinx. IP addresses match only as a
// whole, so .0.0.1 does not reach 127.0.0.1.
TEST(CookieMatch, DomainHostOnlyPathAndSecure) {
    const MatchCase cases[] = {
        {"domain cookie, its site", cookie("a", ".site.test"), "http://site.test/", true},
        {"domain cookie, a subdomain", cookie("a", ".site.test"), "http://www.site.test/x", true},
        {"domain cookie, a deeper subdomain", cookie("a", ".site.test"), "http://a.b.site.test/", true},
        {"domain cookie, a host that only ends alike", cookie("a", ".site.test"), "http://badsite.test/", false},
        {"domain cookie, another site", cookie("a", ".site.test"), "http://other.test/", false},
        {"host names are not case-sensitive", cookie("a", ".Site.Test"), "http://WWW.site.test/", true},
        {"host-only cookie, its host", cookie("a", "site.test"), "http://site.test/", true},
        {"host-only cookie, a subdomain", cookie("a", "site.test"), "http://www.site.test/", false},
        {"host-only cookie of an address", cookie("a", "127.0.0.1"), "http://127.0.0.1:8080/p", true},
        {"host-only cookie, another address", cookie("a", "127.0.0.1"), "http://127.0.0.2/", false},
        {"domain cookie never reaches an address by its ending", cookie("a", ".0.0.1"), "http://127.0.0.1/", false},
        {"no domain at all", cookie("a", ""), "http://site.test/", false},
        {"a URL without a host", cookie("a", ".site.test"), "file:///tmp/x", false},
        {"path, the same", cookie("a", "site.test", "/signin"), "http://site.test/signin", true},
        {"path, below it", cookie("a", "site.test", "/signin"), "http://site.test/signin/account", true},
        {"path ending in a slash, below it", cookie("a", "site.test", "/signin/"), "http://site.test/signin/x", true},
        {"path, only a name that starts alike", cookie("a", "site.test", "/signin"), "http://site.test/signinx", false},
        {"path, above it", cookie("a", "site.test", "/signin"), "http://site.test/", false},
        {"empty path counts as the root", cookie("a", "site.test", ""), "http://site.test/any/where", true},
        {"a URL without a path is the root", cookie("a", "site.test", "/"), "http://site.test", true},
        {"Secure over https", cookie("a", "site.test", "/", true), "https://site.test/", true},
        {"Secure over http", cookie("a", "site.test", "/", true), "http://site.test/", false},
        {"not Secure over https", cookie("a", "site.test"), "https://site.test/", true},
    };
    for (const MatchCase &c : cases) EXPECT_EQ(cookieAppliesTo(c.cookie, QUrl(QString::fromLatin1(c.url))), c.applies) << c.what;
}

TEST(CookieMatch, ExpiredCookiesApplyNowhereAndSessionCookiesEverywhere) {
    // One moment is used for both the expiry and the check, so the one-second and exact-equality
    // cases do not depend on how fast the test runs.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QUrl url(QStringLiteral("https://site.test/"));
    QNetworkCookie c = cookie("a", "site.test");
    EXPECT_TRUE(cookieAppliesTo(c, url, now)) << "no expiry: it lasts the session";
    c.setExpirationDate(now.addSecs(60));
    EXPECT_TRUE(cookieAppliesTo(c, url, now));
    c.setExpirationDate(now.addSecs(-1));
    EXPECT_FALSE(cookieAppliesTo(c, url, now));
    c.setExpirationDate(now);
    EXPECT_FALSE(cookieAppliesTo(c, url, now)) << "expires at that very moment";
}

TEST(CookieMatch, TheHeaderKeepsTheJarOrderOfTheCookiesThatApply) {
    QNetworkCookie sid("sid", "s3cret");
    sid.setDomain(QStringLiteral("site.test"));
    sid.setPath(QStringLiteral("/"));
    // HttpOnly hides a cookie from page scripts, not from requests, so sid must still appear in
    // the header.
    sid.setHttpOnly(true);
    // Shares its name with the first cookie, so only the domain can keep it out.
    QNetworkCookie other("sid", "other");
    other.setDomain(QStringLiteral("other.test"));
    QNetworkCookie pref("pref", "dark");
    pref.setDomain(QStringLiteral(".site.test"));
    pref.setPath(QStringLiteral("/"));
    // No path is set here, and the cookie is still expected for /a, since an empty path counts as
    // the root.
    QNetworkCookie tls("tls", "1");
    tls.setDomain(QStringLiteral("site.test"));
    tls.setSecure(true);
    // tls stands before pref, so the https header below must have it in the middle; appending
    // Secure cookies last would fail.
    const QList<QNetworkCookie> jar{sid, other, tls, pref};
    EXPECT_EQ(cookieHeader(cookiesFor(jar, QUrl(QStringLiteral("http://site.test/a")))), QStringLiteral("sid=s3cret; pref=dark"));
    EXPECT_EQ(cookieHeader(cookiesFor(jar, QUrl(QStringLiteral("https://site.test/a")))),
              QStringLiteral("sid=s3cret; tls=1; pref=dark"));
    // With no cookie left the header is an empty string, with no stray separator.
    EXPECT_EQ(cookieHeader(cookiesFor(jar, QUrl(QStringLiteral("http://none.test/")))), QString());
}

} // namespace
