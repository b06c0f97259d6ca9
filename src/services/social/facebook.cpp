/*
 * Turns a Facebook link into a VideoInfo with at most one HD and one SD address, trying one source
 * after another until a video address turns up. fetchFacebook settles the link first, by a
 * redirect walk for short links and a rewrite to the www host. It then searches page text with
 * ordered regular expressions, and falls back to a hidden browser, first reading the page by
 * script and then watching its media requests. Each source fills a Found record, and a later
 * source is consulted only while that record has neither hd nor sd. An address must pass
 * isFbVideoUrl before it is stored there, whichever source it came from.
 */
#include "services/social/facebook.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrlQuery>

#include <algorithm>
#include <chrono>

#include "core/async.h"
#include "core/http_client.h"
#include "core/json.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/social/site_request.h"
#include "services/social/social_sites.h"
#include "services/social/video_sniffer.h"

namespace zorbel::social {

namespace facebook {

// ---------------------------------------------------------------------------------------------
// Hosts

QString mainDomain() { return QString::fromLatin1(sites::kFacebook); }
QString wwwHost() { return QStringLiteral("www.facebook.com"); }
QString watchShortDomain() { return QStringLiteral("fb.watch"); }
QString shortAliasDomain() { return QStringLiteral("fb.com"); }
QString mediaCdnDomain() { return QString::fromLatin1(sites::kFacebookMediaCdn); }
QString videoHost() { return QStringLiteral("video.facebook.com"); }
// Sent as the Referer both when a track is probed and, through makeFormat, when the chosen format
// is fetched later, so the two requests look alike to the media host.
QString homeUrl() { return QStringLiteral("https://www.facebook.com/"); }

namespace {

using namespace std::chrono_literals;

// The two page limits are plain numbers of seconds because tryGet takes them that way; the limits
// below are chrono durations.
constexpr auto kPageLimitSec = 15;
constexpr auto kNumberPageLimitSec = 12;
// Used twice for each hop: as the request's own limit, and around the head and the draining of the
// body together, so a slow body cannot stretch the walk.
constexpr auto kRedirectHeadLimit = 10s;
constexpr int kMaxRedirectHops = 5;
constexpr auto kProbeLimit = 8s;
constexpr auto kCollectLimit = 20s;
constexpr auto kCollectSettle = 5s;
// In bytes, 20 KiB. A track whose total size is known and lower is refused; exactly 20480 still
// passes.
constexpr qint64 kSmallestTrack = 20480;

const QString kIphoneUa = QStringLiteral(
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.0 Mobile/15E148 Safari/604.1");
const QString kAndroidUa = QStringLiteral(
    "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Mobile Safari/537.36");

QString crawlerUa() {
    return QStringLiteral("facebookexternalhit/1.1 (+http://") + wwwHost() + QStringLiteral("/externalhit_uatext.php)");
}

// Holds no cookie. The first page request sends these headers as they are, while the watch and
// reel requests wrap them in withCookie.
HeaderMap crawlerHeaders() {
    return {{QStringLiteral("User-Agent"), crawlerUa()},
            {QStringLiteral("Accept"), QStringLiteral("text/html")},
            {QStringLiteral("Accept-Language"), QStringLiteral("en-US,en;q=0.9")}};
}

HeaderMap iphoneHeaders() {
    return {{QStringLiteral("User-Agent"), kIphoneUa},
            {QStringLiteral("Accept"), QStringLiteral("text/html")},
            {QStringLiteral("Accept-Language"), QStringLiteral("en-US,en;q=0.5")}};
}

// The value of a query parameter, decoded; a null string when absent.
QString queryParam(const QUrl &url, const QString &name) {
    const QUrlQuery query(url);
    if (!query.hasQueryItem(name)) return {};
    return query.queryItemValue(name, QUrl::FullyDecoded);
}

// A sign-in page's "next" target worth following: an http(s) address on the site's own domain.
// Anything else (another site, a scheme the client would refuse) is left alone, so the page
// requests that carry the fetch cookie never go to a host named by a query parameter.
std::optional<QString> loginNextTarget(const QString &url) {
    // The fetch goes on with the returned text as its page address, so each test below must pass
    // first; a failed one gives nullopt and the caller keeps the address it had.
    if (!url.contains(QLatin1String("/login.php"))) return std::nullopt;
    const QString next = queryParam(QUrl(url), QStringLiteral("next"));
    if (!next.startsWith(QLatin1String("http"))) return std::nullopt;
    const QUrl target(next, QUrl::StrictMode);
    if (!target.isValid()) return std::nullopt;
    const QString scheme = target.scheme().toLower();
    // The prefix test above would also let through a scheme such as "httpx", so the parsed scheme
    // is compared exactly.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    // Comparing registrable domains lets a subdomain of the site through while a different site
    // that merely mentions the name in its host or path is refused.
    if (HttpClient::registrableDomain(target.host()) != mainDomain()) return std::nullopt;
    return next;
}

// One search pattern, with the wanted value in its single capture group, and the decoding that
// value needs: unescape for text inside the page's JSON, entityFix for an HTML attribute.
struct Finder {
    QRegularExpression pattern;
    enum Treatment { none, unescape, entityFix } treatment;
};

QString treat(const QString &value, Finder::Treatment treatment) {
    switch (treatment) {
    case Finder::unescape: return urlUnescape(value);
    // The value is const and replace works in place, so a copy is changed. For example
    // "a=1&amp;b=2" becomes "a=1&b=2"; other entities stay as they are.
    case Finder::entityFix: return QString(value).replace(QLatin1String("&amp;"), QLatin1String("&"));
    case Finder::none: break;
    }
    return value;
}

// Keeps the order of the rows, which matters because findFirst treats it as the order of
// preference.
QList<Finder> makeFinders(std::initializer_list<std::pair<const char *, Finder::Treatment>> rows) {
    QList<Finder> out;
    for (const auto &[pattern, treatment] : rows) out.append({QRegularExpression(QString::fromUtf8(pattern)), treatment});
    return out;
}

const QList<Finder> &hdFinders() {
    // Built on the first call and then shared, so the patterns are not constructed again for each
    // page.
    static const QList<Finder> f = makeFinders({
        {R"re("hd_src":"(https:[^"]+)")re", Finder::unescape},
        {R"re("hd_src_no_ratelimit":"(https:[^"]+)")re", Finder::unescape},
        {R"re("browser_native_hd_url":"(https:[^"]+)")re", Finder::unescape},
        {R"re("playable_url_quality_hd":"(https:[^"]+)")re", Finder::unescape},
        {R"re("videoHDUrl":"(https://[^"]+)")re", Finder::unescape},
    });
    return f;
}

// The JSON fields come before the og:video tags, so a tag is used only when no field gave an
// accepted address. The closing quote in each key keeps "playable_url" from matching
// "playable_url_quality_hd", which belongs to the HD list.
const QList<Finder> &sdFinders() {
    static const QList<Finder> f = makeFinders({
        {R"re("sd_src":"(https:[^"]+)")re", Finder::unescape},
        {R"re("sd_src_no_ratelimit":"(https:[^"]+)")re", Finder::unescape},
        {R"re("browser_native_sd_url":"(https:[^"]+)")re", Finder::unescape},
        {R"re("playable_url":"(https:[^"]+)")re", Finder::unescape},
        {R"re("videoSDUrl":"(https://[^"]+)")re", Finder::unescape},
        {R"re(<meta property="og:video:secure_url" content="([^"]+)")re", Finder::entityFix},
        {R"re(<meta property="og:video:url" content="([^"]+)")re", Finder::entityFix},
        {R"re(<meta property="og:video" content="([^"]+)")re", Finder::entityFix},
    });
    return f;
}

// Runs from the most specific name to the bare title element. The values stay raw here; fbTitle
// passes the chosen one through cleanTitle.
const QList<Finder> &titleFinders() {
    static const QList<Finder> f = makeFinders({
        {R"re("story_name":"([^"]+)")re", Finder::none},
        {R"re("video_title":"([^"]+)")re", Finder::none},
        {R"re(property="og:title" content="([^"]+)")re", Finder::none},
        {R"re(<title>([^<]+)</title>)re", Finder::none},
    });
    return f;
}

const QList<Finder> &thumbFinders() {
    static const QList<Finder> f = makeFinders({
        {R"re("preferred_thumbnail":\{"uri":"(https://[^"]+)")re", Finder::unescape},
        {R"re("thumbnailImage":\{"uri":"(https://[^"]+)")re", Finder::unescape},
        {R"re(property="og:image" content="(https://[^"]+)")re", Finder::none},
    });
    return f;
}

// The first candidate, in finder order, that `accept` takes.
template <typename Accept>
std::optional<QString> findFirst(const QString &page, const QList<Finder> &finders, Accept accept) {
    // Each finder offers one candidate at most. If accept refuses it, the search moves on to the
    // next finder and does not look for a second match of the same pattern.
    for (const Finder &finder : finders) {
        const auto found = extract(page, finder.pattern);
        if (!found) continue;
        QString value = treat(*found, finder.treatment);
        // The test sees the treated value, since an address still in its escaped form, such as one
        // with "\/" for a slash, might not contain the text being looked for.
        if (accept(value)) return value;
    }
    return std::nullopt;
}

// What one source of the page gave.
struct Found {
    std::optional<QString> hd, sd, title, thumb;
    // A title or thumbnail alone does not count, so a page that gave only those does not stop the
    // search for a video.
    bool any() const { return hd || sd; }
};

Found readPage(const QString &page) {
    Found f;
    f.hd = fbHd(page);
    f.sd = fbSd(page);
    // Title and thumbnail are searched for only beside a video address; without one the record is
    // dropped by the next source anyway.
    if (f.any()) {
        f.title = fbTitle(page);
        f.thumb = fbThumb(page);
    }
    return f;
}

// The story read script's answer: {hd, sd, og, dom, title, thumb}, each a text when present. A
// value that is not JSON, or a member that is not a text, ends the reading with what counted so far.
Found readScriptValue(const QString &value) {
    Found f;
    Json object;
    try {
        object = json::parse(value.toUtf8());
    } catch (const std::exception &) {
        return f;
    }
    if (!object.is_object()) return f;
    try {
        // Read before the SD members, so that an HD address already stored survives if a later
        // member ends the reading.
        if (const auto hd = json::optString(object, "hd")) {
            const QString v = urlUnescape(*hd);
            if (isFbVideoUrl(v)) f.hd = v;
        }
        std::optional<QString> sd;
        // The first key present decides, in the order sd, og, dom. With both og and dom present,
        // og is taken and dom is not looked at.
        for (const char *key : {"sd", "og", "dom"}) {
            if (!json::has(object, key)) continue;
            sd = json::optString(object, key);
            break;
        }
        if (sd) {
            // The script cuts its values out of raw markup, so they can still hold JSON escapes
            // and are decoded before the address test.
            const QString v = urlUnescape(*sd);
            if (isFbVideoUrl(v)) f.sd = v;
        }
        if (f.any()) {
            f.title = cleanTitle(json::optString(object, "title"));
            f.thumb = validThumb(json::optString(object, "thumb"));
        }
    } catch (const std::exception &) {
        // A member of another kind: what counted before it stays.
    }
    return f;
}

VideoFormat makeFormat(const QString &id, const QString &note, double quality, const QString &url) {
    VideoFormat format = singleMp4Format(id, url);
    format.formatNote = note;
    format.quality = quality;
    format.refererHeader = homeUrl();
    return format;
}

// Used only when nothing was found, to choose which error is raised.
bool isStoryLink(const QString &link) {
    return link.contains(QLatin1String("/stories/")) || link.contains(QLatin1String("story_fbid")) ||
           link.contains(QLatin1String("/story.php"));
}

// Reads an answer's head and drops its body, within the walk's limit for one hop.
QCoro::Task<HttpResponse> headOnly(HttpClient &client, PageRequest request) {
    auto sent = sendPage(client, std::move(request));
    HttpResponse response = co_await std::move(sent);
    auto drained = response.body->drain();
    co_await std::move(drained);
    co_return response;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Links

QCoro::Task<QString> fbResolveRedirects(FetchContext &ctx, QString link) {
    // One hop a request, so that the walk sees each address on the way (a sign-in page's target)
    // and stops after kMaxRedirectHops.
    QString current = link;
    // Stays the link the walk began with. Each hop is compared with it and not with the hop
    // before, so the cookie decision does not drift along a chain of sites.
    const QUrl start(link);
    // At most five requests are sent. If the fifth still redirects, the address it names becomes
    // the result without being requested.
    for (int hop = 0; hop < kMaxRedirectHops; ++hop) {
        // Made anew for each hop, so a cookie added for one address is not carried over to the
        // next by itself.
        HeaderMap headers{{QStringLiteral("User-Agent"), kAndroidUa}};
        // The fetch cookie goes along while the walk stays on the link's own site, by the rule the
        // client keeps for the redirects it follows itself.
        if (HttpClient::keepsCredentials(start, QUrl(current))) headers = ctx.withCookie(std::move(headers));
        PageRequest request{QByteArrayLiteral("GET"), current, std::move(headers), {}, kRedirectHeadLimit};
        // With no redirects followed by the client, the redirect answer itself comes back and its
        // location header can be read here.
        request.maxRedirects = 0;
        request.limitNamesAddress = false;
        QString location;
        try {
            auto head = headOnly(ctx.http(), std::move(request));
            const HttpResponse response = co_await withTimeout(std::move(head), kRedirectHeadLimit);
            location = response.header(QStringLiteral("location"));
        } catch (const std::exception &) {
            // A failed or timed-out hop ends the walk but not the fetch: the last address reached
            // is still used.
            break;
        }
        if (location.isEmpty()) break;
        const QUrl relative(location);
        const QUrl next = QUrl(current).resolved(relative);
        const QString scheme = next.scheme().toLower();
        // A redirect to something that is not a web address, such as an app's own scheme, ends the
        // walk at the last usable address.
        if (!relative.isValid() || !next.isValid() || next.host().isEmpty() ||
            (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
            break;
        current = next.toString();
        // The sign-in page itself is not requested; its target is returned at once and ends the
        // walk.
        if (const auto target = loginNextTarget(current)) co_return QString(*target);
    }
    // Inside the loop only addresses reached by a hop are tested, so this covers a starting link
    // that is itself a sign-in address and did not redirect.
    co_return fbUnwrapLoginRedirect(current);
}

QString fbUnwrapLoginRedirect(const QString &url) { return loginNextTarget(url).value_or(url); }

QString fbVariant(const QString &link) {
    // The known prefixes are optional, so the bare domain matches too, and the domain is escaped
    // so that its dots match only dots.
    static const QRegularExpression domain(QStringLiteral("(?:www\\.|web\\.|m\\.|mbasic\\.)?") +
                                           QRegularExpression::escape(mainDomain()));
    const auto match = domain.match(link);
    if (!match.hasMatch()) return link;
    QString out = link;
    // Replaces the first match only, for instance the "m." form of the host with the www host; the
    // path, the query and a second address inside the query stay untouched.
    out.replace(match.capturedStart(), match.capturedLength(), wwwHost());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Finders

std::optional<QString> fbHd(const QString &page) {
    return findFirst(page, hdFinders(), [](const QString &v) { return isFbVideoUrl(v); });
}

std::optional<QString> fbSd(const QString &page) {
    return findFirst(page, sdFinders(), [](const QString &v) { return isFbVideoUrl(v); });
}

std::optional<QString> fbTitle(const QString &page) {
    // Any value is accepted, so the first pattern that matches decides. If its text is blank the
    // result is nullopt, and the later patterns are not tried.
    const auto first = findFirst(page, titleFinders(), [](const QString &) { return true; });
    if (!first || first->trimmed().isEmpty()) return std::nullopt;
    return cleanTitle(first);
}

std::optional<QString> fbThumb(const QString &page) {
    return findFirst(page, thumbFinders(), [](const QString &) { return true; });
}

// Takes an optional so that callers can pass a search result directly; null and empty are refused.
// Otherwise one of three marks must appear in the address: the media CDN domain, the main domain's
// video redirect path, or the video host.
bool isFbVideoUrl(const std::optional<QString> &url) {
    if (!url || url->isEmpty()) return false;
    return url->contains(mediaCdnDomain()) || url->contains(mainDomain() + QStringLiteral("/video/redirect")) ||
           url->contains(videoHost());
}

// ---------------------------------------------------------------------------------------------
// Collected tracks

QCoro::Task<bool> fbUrlIsRealVideo(FetchContext &ctx, QString url) {
    // Asks for the first 1024 bytes only, because the verdict rests on the status and headers.
    PageRequest request{QByteArrayLiteral("GET"), url,
                        HeaderMap{{QStringLiteral("User-Agent"), kAndroidUa},
                                  {QStringLiteral("Referer"), homeUrl()},
                                  {QStringLiteral("Range"), QStringLiteral("bytes=0-1023")}},
                        {}, kProbeLimit};
    request.limitNamesAddress = false;
    HttpResponse response;
    try {
        auto sent = sendPage(ctx.http(), std::move(request));
        response = co_await std::move(sent);
    } catch (const std::exception &) {
        // A probe that could not be completed proves nothing against the track, so it is kept;
        // only an actual answer can refuse it.
        co_return true;
    }
    // The media itself is never read here.
    response.body->cancel();
    if (response.status >= 400) co_return false;
    const QString type = response.header(QStringLiteral("content-type")).toLower();
    // Refuses a still image, an error page or a JSON message that came with a success status. A
    // missing or generic type passes.
    if (type.startsWith(QLatin1String("image/")) || type.startsWith(QLatin1String("text/")) ||
        type.contains(QLatin1String("json")))
        co_return false;
    std::optional<qint64> total;
    const QString range = response.header(QStringLiteral("content-range"));
    bool ok = false;
    // Content-Range is preferred because the length of a partial answer is that of the piece. For
    // "bytes 0-1023/5242880" the total is 5242880, whereas Content-Length would say 1024 and the
    // track would be refused as too small.
    if (range.contains(QLatin1Char('/'))) {
        const qint64 n = range.mid(range.lastIndexOf(QLatin1Char('/')) + 1).trimmed().toLongLong(&ok);
        // A total given as "*" does not parse, so the size stays unknown.
        if (ok) total = n;
    } else {
        const qint64 n = response.header(QStringLiteral("content-length")).trimmed().toLongLong(&ok);
        if (ok) total = n;
    }
    // An unknown size is no reason to refuse.
    if (total && *total < kSmallestTrack) co_return false;
    co_return true;
}

std::optional<QString> fbPickBestTrack(const QStringList &urls) {
    if (urls.isEmpty()) return std::nullopt;
    // A progressive file scores 2, an address with no telling tag 1, and a dash track 0. Dash
    // comes last because such a track usually carries picture or sound alone.
    auto score = [](const QString &url) {
        const auto tag = fbEncodeTag(url);
        if (tag && tag->contains(QLatin1String("progressive"))) return 2;
        if (tag && tag->contains(QLatin1String("dash"))) return 0;
        return 1;
    };
    QList<std::pair<int, QString>> ranked;
    for (const QString &url : urls) ranked.append({score(url), url});
    // The sort is stable, so among equal scores the address that came first in the list wins. For
    // dash, untagged, progressive, untagged, the progressive one is chosen; without it, the first
    // untagged one.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    // The player may have requested just a slice of the file; without its byte limits the address
    // stands for the whole of it.
    return fbStripByteRange(ranked.first().second);
}

QString fbStripByteRange(const QString &url) {
    const qsizetype mark = url.indexOf(QLatin1Char('?'));
    if (mark < 0) return url;
    QStringList kept;
    // Works on the raw text, so the other parameters keep their exact encoding and order.
    // "?a=1&bytestart=0&byteend=99" becomes "?a=1".
    for (const QString &part : url.mid(mark + 1).split(QLatin1Char('&'))) {
        if (part.startsWith(QLatin1String("bytestart=")) || part.startsWith(QLatin1String("byteend="))) continue;
        kept.append(part);
    }
    // When nothing but the byte limits was there, the question mark goes as well.
    if (kept.isEmpty()) return url.left(mark);
    return url.left(mark + 1) + kept.join(QLatin1Char('&'));
}

// Decodes the "efg" parameter into lower-case text that callers search for words such as
// "progressive", "dash" or "audio". An absent, empty or undecodable value gives nullopt, which
// callers treat as an unknown kind and not as a refusal.
std::optional<QString> fbEncodeTag(const QString &url) {
    const QString value = queryParam(QUrl(url), QStringLiteral("efg"));
    if (value.isEmpty()) return std::nullopt;
    QByteArray bytes = value.toLatin1();
    // Characters outside Latin-1 are lost in the conversion, so a changed round trip shows that
    // the value held some.
    if (QString::fromLatin1(bytes) != value) return std::nullopt; // not base64 at all
    // Maps the URL-safe alphabet to the standard one; the loop then restores the padding that
    // addresses often leave out. Ten characters, for example, get two "=" to reach twelve.
    bytes.replace('-', '+').replace('_', '/');
    while (bytes.size() % 4 != 0) bytes.append('=');
    // Strict decoding makes a stray character fail the whole value instead of being skipped, which
    // would yield garbage text.
    const auto decoded = QByteArray::fromBase64Encoding(bytes, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(*decoded);
    if (utf8.hasError()) return std::nullopt;
    return text.toLower();
}

// The filter handed to the browser for each request address: it must be on the media CDN, must not
// be a still image, must show one sign of video, and must not be tagged as audio.
bool fbLooksLikeVideoTrack(const QString &url) {
    const QString lower = url.toLower();
    if (!lower.contains(mediaCdnDomain())) return false;
    const QUrl parsed(url);
    // If the address does not parse, its whole lower-case text stands in for the path and the host
    // is empty, so the host test further down cannot succeed.
    const QString path = parsed.isValid() ? parsed.path().toLower() : lower;
    const QString host = parsed.isValid() ? parsed.host().toLower() : QString();
    static const QRegularExpression image(QStringLiteral("\\.(jpe?g|png|webp|gif|heic|bmp)\\z"));
    static const QRegularExpression still(QStringLiteral("stp=dst-(jpg|webp|png)"));
    // Two forms of picture are caught: a picture extension at the end of the path, and a picture
    // conversion asked for in the query, where the path need not end in such an extension.
    if (image.match(path).hasMatch() || still.match(lower).hasMatch()) return false;
    // One sign is enough: an .mp4 path, the "/o1/v/" path segment, or a host whose name starts
    // with "video".
    if (!path.endsWith(QLatin1String(".mp4")) && !path.contains(QLatin1String("/o1/v/")) &&
        !host.startsWith(QLatin1String("video")))
        return false;
    // Uses the original address and not the lower-case copy, because base64 distinguishes upper
    // and lower case.
    const auto tag = fbEncodeTag(url);
    if (tag && tag->contains(QLatin1String("audio"))) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Page scripts

namespace {

// Shared by both scripts: the gate labels, the gate test and the tap on the gate.
const char *const kScriptHelpers = R"JS(
  var labels = ['اضغط لعرض القصة', 'tap to view', 'view story', 'appuyez pour'];
  var holdsLabel = function (text) {
    var t = (text || '').trim().toLowerCase();
    for (var i = 0; i < labels.length; i++) if (t.indexOf(labels[i]) >= 0) return true;
    return false;
  };
  var gated = function () { return !!document.body && holdsLabel(document.body.innerText); };
  var viewSingle = function () {
    var q = location.search;
    location.href = location.pathname + (q && q.length > 1 ? q + '&' : '?') + 'view_single=1';
  };
  var tapGate = function () {
    var all = document.querySelectorAll('div, span, a, button, [role="button"]');
    var gate = null;
    for (var i = 0; i < all.length && !gate; i++) {
      var t = (all[i].innerText || '').trim().toLowerCase();
      if (t.length > 0 && t.length <= 60 && holdsLabel(t)) gate = all[i];
    }
    if (!gate) return;
    var box = gate.getBoundingClientRect();
    var x = box.left + box.width / 2, y = box.top + box.height / 2;
    var opts = { bubbles: true, cancelable: true, clientX: x, clientY: y };
    try {
      var touch = new Touch({ identifier: 1, target: gate, clientX: x, clientY: y });
      gate.dispatchEvent(new TouchEvent('touchstart', { bubbles: true, cancelable: true, touches: [touch], targetTouches: [touch], changedTouches: [touch] }));
      gate.dispatchEvent(new TouchEvent('touchend', { bubbles: true, cancelable: true, touches: [], targetTouches: [], changedTouches: [touch] }));
    } catch (e) {}
    try { gate.dispatchEvent(new PointerEvent('pointerdown', opts)); } catch (e) {}
    gate.dispatchEvent(new MouseEvent('mousedown', opts));
    try { gate.dispatchEvent(new PointerEvent('pointerup', opts)); } catch (e) {}
    gate.dispatchEvent(new MouseEvent('mouseup', opts));
    gate.dispatchEvent(new MouseEvent('click', opts));
    if (typeof gate.click === 'function') gate.click();
  };
)JS";

// Returns JSON with the members that readScriptValue reads, or an empty text while there is
// nothing to report. A gated story is first reloaded with view_single=1; if that is already in the
// address, the gate is tapped instead, which avoids reloading forever. A video element's source
// counts only when it starts with "http", which leaves out "blob:" addresses that mean nothing
// outside the page.
const char *const kReadBody = R"JS(
  if (gated() && location.pathname.indexOf('/stories/') >= 0) {
    if (location.href.indexOf('view_single') < 0) { viewSingle(); return ''; }
    tapGate();
    return '';
  }
  document.querySelectorAll('video').forEach(function (v) { v.muted = true; try { v.play().catch(function () {}); } catch (e) {} });
  var markup = document.documentElement ? document.documentElement.outerHTML : '';
  var found = {};
  var hd = /"(?:hd_src|hd_src_no_ratelimit|browser_native_hd_url|playable_url_quality_hd)":"(https:[^"]+)"/.exec(markup);
  if (hd) found.hd = hd[1];
  var sd = /"(?:sd_src|sd_src_no_ratelimit|browser_native_sd_url|playable_url|progressive_url)":"(https:[^"]+)"/.exec(markup);
  if (sd) found.sd = sd[1];
  var og = document.querySelector('meta[property="og:video:secure_url"], meta[property="og:video"]');
  if (og && og.getAttribute('content')) found.og = og.getAttribute('content');
  var video = document.querySelector('video');
  if (video && video.currentSrc && video.currentSrc.indexOf('http') === 0) found.dom = video.currentSrc;
  if (!found.hd && !found.sd && !found.og && !found.dom) return '';
  var title = document.querySelector('meta[property="og:title"]');
  if (title && title.getAttribute('content') !== null) found.title = title.getAttribute('content');
  var thumb = document.querySelector('meta[property="og:image"]');
  if (thumb && thumb.getAttribute('content') !== null) found.thumb = thumb.getAttribute('content');
  return JSON.stringify(found);
)JS";

// Returns nothing; its purpose is to make the page start playback, so that the media requests
// appear for the collector to match. It stops after viewSingle because the page is about to be
// replaced. tapGate needs no test beforehand, since it does nothing when no gate label is found.
const char *const kNudgeBody = R"JS(
  if (gated() && location.href.indexOf('view_single') < 0 && location.pathname.indexOf('/stories/') >= 0) {
    viewSingle();
    return;
  }
  tapGate();
  document.querySelectorAll('video').forEach(function (v) {
    v.muted = true;
    try { v.play().catch(function () {}); } catch (e) {}
    var o = { bubbles: true, cancelable: true };
    v.dispatchEvent(new MouseEvent('mousedown', o));
    v.dispatchEvent(new MouseEvent('mouseup', o));
    v.dispatchEvent(new MouseEvent('click', o));
  });
  var play = document.querySelector('[aria-label="Play"], [aria-label="play"], [aria-label*="تشغيل"], div[role="button"][aria-label*="lay"]');
  if (play) play.click();
)JS";

} // namespace

const QString &storyReadScript() {
    // The helpers come before the body because it calls their functions. The wrapper turns a
    // script error into the same empty text that means nothing was found.
    static const QString script = QStringLiteral("(function () { try {") + QString::fromUtf8(kScriptHelpers) +
                                  QString::fromUtf8(kReadBody) + QStringLiteral("} catch (e) { return ''; } })()");
    return script;
}

const QString &storyNudgeScript() {
    // Same assembly as the read script, but errors are swallowed without a value, as no answer is
    // expected.
    static const QString script = QStringLiteral("(function () { try {") + QString::fromUtf8(kScriptHelpers) +
                                  QString::fromUtf8(kNudgeBody) + QStringLiteral("} catch (e) {} })()");
    return script;
}

} // namespace facebook

// ---------------------------------------------------------------------------------------------
// The reader

QCoro::Task<VideoInfo> fetchFacebook(FetchContext &ctx, QString url) {
    using namespace facebook;

    // 1. Short and shared links end somewhere else.
    QString resolved = url;
    // Only these forms are walked; another link goes on unchanged and costs no extra requests.
    if (url.contains(watchShortDomain()) || url.contains(QLatin1String("/share/")) ||
        (url.contains(shortAliasDomain()) && !url.contains(mainDomain()))) {
        auto walk = fbResolveRedirects(ctx, url);
        resolved = co_await std::move(walk);
    }
    // The page requests and the browser use this address, while resolved is kept for finding the
    // video number and for the sign-in error.
    const QString page = fbVariant(resolved);

    // 2. The page as the crawler sees it, then as a phone with the fetch cookie.
    Found found;
    {
        // Both requests are created before either is awaited. The crawler's page has preference,
        // and the phone's answer is awaited only when the first gave no video address.
        auto crawler = ctx.tryGet(page, crawlerHeaders(), kPageLimitSec);
        auto phone = ctx.tryGet(page, ctx.withCookie(iphoneHeaders()), kPageLimitSec);
        const auto a = co_await std::move(crawler);
        if (a) found = readPage(a->text());
        if (!found.any()) {
            const auto b = co_await std::move(phone);
            if (b) found = readPage(b->text());
        }
    }

    // 3. The watch and reel pages of the video number.
    if (!found.any()) {
        // Tried in this order on the resolved link, since a short link does not hold the number.
        // The optional segment in the second pattern skips a title: "/videos/some-title/123" and
        // "/videos/123" both give 123.
        static const QList<QRegularExpression> numbers = {
            QRegularExpression(QStringLiteral(R"re(/reel[s]?/(\d+))re")),
            QRegularExpression(QStringLiteral(R"re(/videos/(?:[^/?]+/)?(\d+))re")),
            QRegularExpression(QStringLiteral(R"re([?&]v=(\d+))re")),
            QRegularExpression(QStringLiteral(R"re(story_fbid=(\d+))re")),
        };
        std::optional<QString> number;
        for (const auto &pattern : numbers) {
            if ((number = extract(resolved, pattern))) break;
        }
        if (number) {
            const QString base = QStringLiteral("https://") + wwwHost();
            auto watch = ctx.tryGet(base + QStringLiteral("/watch/?v=") + *number, ctx.withCookie(crawlerHeaders()),
                                    kNumberPageLimitSec);
            auto reel = ctx.tryGet(base + QStringLiteral("/reel/") + *number, ctx.withCookie(crawlerHeaders()),
                                   kNumberPageLimitSec);
            // The watch page is preferred; the reel page is read only if it gave no video address.
            const auto w = co_await std::move(watch);
            if (w) found = readPage(w->text());
            if (!found.any()) {
                const auto r = co_await std::move(reel);
                if (r) found = readPage(r->text());
            }
        }
    }

    // 4. The page in a hidden browser, read by its script (which also passes a story's gate).
    if (!found.any()) {
        auto read = VideoSniffer::instance().readPageValue(QUrl(page), storyReadScript(), true, true);
        const auto value = co_await std::move(read);
        if (value) found = readScriptValue(*value);
    }

    // 5. The media requests of the page in a hidden browser, ranked and probed.
    if (!found.any()) {
        auto collect = VideoSniffer::instance().collectMatchingRequestUrls(
            QUrl(page), &fbLooksLikeVideoTrack, kCollectLimit, storyNudgeScript(), kCollectSettle, true);
        const QStringList urls = co_await std::move(collect);
        const auto best = fbPickBestTrack(urls);
        // Also false for an empty list, where best is null, so the dereference below is reached
        // only with a value.
        if (isFbVideoUrl(best)) {
            auto probe = fbUrlIsRealVideo(ctx, *best);
            // Stored as SD because the address says nothing certain about its resolution. No title
            // or thumbnail comes with it, so the default title is used below.
            if (co_await std::move(probe)) found.sd = best;
        }
    }

    if (!found.any()) {
        // A sign-in is asked for when the link is a story or when there is no cookie. A link that
        // is not a story and was tried with a cookie gets the extraction error, since signing in
        // again would not obviously help.
        const bool hasCookie = ctx.cookie() && !ctx.cookie()->isEmpty();
        if (!isStoryLink(resolved) && hasCookie) {
            throw AppError(S::errExtractionFailed() +
                           QStringLiteral(" (Facebook) — تأكد أن الفيديو عام وليس خاصاً"));
        }
        throw LoginRequiredError(S::loginNeededTitle() + QStringLiteral(" (Facebook)"), resolved);
    }

    std::optional<QString> title = found.title;
    // A title that is just the site's name says nothing about the video, so it is replaced by the
    // default.
    if (isBadPageTitle(title, {QStringLiteral("facebook")})) title = QStringLiteral("Facebook Video");

    QList<VideoFormat> formats;
    // HD is added before SD; either may be missing, but the check above ensures at least one is
    // there.
    if (found.hd) formats.append(makeFormat(QStringLiteral("fb_hd"), QStringLiteral("HD"), 2.0, *found.hd));
    if (found.sd) formats.append(makeFormat(QStringLiteral("fb_sd"), QStringLiteral("SD"), 1.0, *found.sd));
    // The id comes from the link as the user gave it, not from the resolved one.
    co_return VideoInfo::forSocialMedia(formats, fallbackId(url), QStringLiteral("facebook"),
                                        title.value_or(QStringLiteral("Facebook Video")), std::nullopt, found.thumb);
}

} // namespace zorbel::social
