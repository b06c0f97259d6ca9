#pragma once

// What every site reader of the social-media service shares: the fetch context of one fetchInfo
// call (its cookie, its HTTP client) and the small text helpers the readers use on pages and JSON.
//
// One context per call: two fetches of different sites that overlap never see each other's cookie.
// A site reader is a coroutine taking the context and the link:
//     QCoro::Task<VideoInfo> fetchFacebook(social::FetchContext &ctx, QString url);
// declared in its own header (src/services/social/<site>.h) and plugged into the dispatch table of
// SocialMediaService. Hosts of the sites are constants in social_sites.h; tests serve fake sites on
// 127.0.0.1 through HttpClient's host override, never a look-up outside.

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/http_client.h"
#include "core/http_page.h"
#include "models/video_info.h"

namespace zorbel::social {

class FetchContext {
public:
    explicit FetchContext(std::optional<QString> cookie);
    // A context for one link: its cookie goes only to the link's own site (registrable domain). A
    // request of the fetch to another site leaves this fetch's cookie out of its Cookie header.
    FetchContext(std::optional<QString> cookie, const QString &link);
    ~FetchContext();
    FetchContext(const FetchContext &) = delete;
    FetchContext &operator=(const FetchContext &) = delete;

    // The Cookie header value of this fetch, or none.
    const std::optional<QString> &cookie() const { return _cookie; }

    // GET with the given headers (redirects followed), limited to timeoutSec seconds; the response
    // of any status, or none on any failure or on the time limit. A URL that cannot be parsed throws.
    QCoro::Task<std::optional<PageResponse>> tryGet(QString url, HeaderMap headers, int timeoutSec = 15);
    // The same for POST with a body.
    QCoro::Task<std::optional<PageResponse>> tryPost(QString url, HeaderMap headers, QByteArray body, int timeoutSec = 15);

    // The headers with this fetch's cookie added: none or empty gives the map itself; otherwise
    // "Cookie" is set to the cookie, or to the map's own non-empty "Cookie", "; " and the cookie.
    HeaderMap withCookie(HeaderMap headers) const;

    HttpClient &http() { return *_http; }

private:
    friend QCoro::Task<PageResponse> requestPage(FetchContext &ctx, PageRequest request);
    // The headers as they may go to `target`: for a URL of another site than the fetch's link, this
    // fetch's cookie is taken out of the Cookie header again (the reader's own part stays).
    HeaderMap _forSite(const QUrl &target, HeaderMap headers) const;

    std::optional<QString> _cookie;
    QString _site; // the registrable domain of the fetch's link, or empty: no site rule
    std::unique_ptr<HttpClient> _http;
};

// Every request of a site reader: the whole response (redirects followed, any status) within the
// request's limit, on the fetch's client, the fetch's cookie kept to its own site. A failure of the
// transport, the time limit or a body over kMaxPageBody passes to the caller; a URL that cannot be
// parsed fails at once (core/http_page.h).
QCoro::Task<PageResponse> requestPage(FetchContext &ctx, PageRequest request);
// The same, but none on any failure of the request (a URL that cannot be parsed still fails).
QCoro::Task<std::optional<PageResponse>> tryRequestPage(FetchContext &ctx, PageRequest request);

// Character references decoded: "&#x..;" and "&#..;" (valid code points only), then &amp; &lt; &gt;
// &quot; &apos; &nbsp; one name after the other.
QString html(const QString &text);
// The character of a code point (0..0x10FFFF outside the surrogates), or none.
std::optional<QString> charFromCode(std::optional<qint64> code);
// The first group of the first match of the pattern, or none.
std::optional<QString> extract(const QString &text, const QRegularExpression &pattern);
std::optional<QString> extract(const QString &text, const QString &pattern);
// One character of the bidi and zero-width marks.
const QRegularExpression &bidiMarksPattern();
// A page title made fit to show: references decoded, marks and escapes removed, blanks folded,
// counter prefixes cut; none when nothing is left.
std::optional<QString> cleanTitle(const std::optional<QString> &title);
// "\/" → "/", "\\" → "\", "\uXXXX" → the UTF-16 unit (pairs give one character).
QString urlUnescape(const QString &text);
// The view count text of a site's video: viewCountText, its millions divided as a double.
QString fmtCount(qint64 count);
// The text when it starts with "http", else none.
std::optional<QString> validThumb(const std::optional<QString> &url);
// A page title that is a sign-in or error page (or one of the extra words, compared lower-case).
bool isBadPageTitle(const std::optional<QString> &title, const QStringList &extraWords = {});
// The id for a link the site gives none for: the same decimal text for the same link in every run.
QString fallbackId(const QString &link);
// An extension from outside, kept only when it matches ^[A-Za-z0-9]{1,8}$; else the fall-back.
QString safeExtension(const QString &ext, const QString &fallback = QStringLiteral("mp4"));

// The generic reader: og:video tags of the page; one format "<platform>_video".
QCoro::Task<VideoInfo> fetchViaOpenGraph(FetchContext &ctx, QString url, QString platform);

} // namespace zorbel::social
