/*
 * Carries the requests of the site readers and cleans the text they get back. A reader adds the
 * fetch's cookie with withCookie and sends the request through requestPage, which takes the cookie
 * out again when the target is on another site; tryGet, tryPost and tryRequestPage end in the same
 * call but turn a failed request into none. The text helpers keep no state beyond patterns
 * compiled once. fetchViaOpenGraph puts both halves together for a page that names its video in
 * meta tags.
 */
#include "services/social/social_fetch.h"

#include <functional>

#include "core/async.h"
#include "core/format.h"
#include "l10n/strings.h"
#include "core/app_error.h"

namespace zorbel::social {

using namespace std::chrono_literals;

// --- FetchContext ----------------------------------------------------------------------------

FetchContext::FetchContext(std::optional<QString> cookie) : _cookie(std::move(cookie)), _http(std::make_unique<HttpClient>()) {}

// A link that does not parse strictly, or has no host, leaves _site empty. _forSite then changes
// nothing, and the cookie goes wherever a reader puts it.
FetchContext::FetchContext(std::optional<QString> cookie, const QString &link) : FetchContext(std::move(cookie)) {
    const QUrl parsed(link.trimmed(), QUrl::StrictMode);
    if (parsed.isValid() && !parsed.host().isEmpty()) _site = HttpClient::registrableDomain(parsed.host());
}

FetchContext::~FetchContext() = default;

// The fetch's cookie goes last, after "; ". _forSite finds it by exactly that ending, so the two
// methods must keep the same order and separator.
HeaderMap FetchContext::withCookie(HeaderMap headers) const {
    if (!_cookie || _cookie->isEmpty()) return headers;
    const QString own = headers.value(QStringLiteral("Cookie"));
    headers.set(QStringLiteral("Cookie"), own.isEmpty() ? *_cookie : own + QStringLiteral("; ") + *_cookie);
    return headers;
}

// Undoes withCookie for a foreign target. With the fetch's cookie "a=1" and a reader's own "b=2",
// the header arrives as "b=2; a=1" and leaves as "b=2"; a header holding just "a=1" is dropped
// whole. A value that does not end in the cookie stays as it is.
HeaderMap FetchContext::_forSite(const QUrl &target, HeaderMap headers) const {
    if (_site.isEmpty() || !_cookie || _cookie->isEmpty() || HttpClient::registrableDomain(target.host()) == _site)
        return headers;
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (it->first.compare(QLatin1String("Cookie"), Qt::CaseInsensitive) != 0) continue;
        const QString tail = QStringLiteral("; ") + *_cookie;
        if (it->second == *_cookie) {
            headers.erase(it);
        } else if (it->second.endsWith(tail)) {
            it->second.chop(tail.size());
        }
        // Leaving the loop here matters after the erase as well: the iterator to the removed entry
        // must not be advanced.
        break;
    }
    return headers;
}

// Not a coroutine itself: it passes on the task of tryRequestPage, so an address that cannot be
// parsed throws when that task is awaited. A negative limit counts as 0.
QCoro::Task<std::optional<PageResponse>> FetchContext::tryGet(QString url, HeaderMap headers, int timeoutSec) {
    PageRequest request{QByteArrayLiteral("GET"), std::move(url), std::move(headers), {}, std::chrono::seconds(std::max(timeoutSec, 0))};
    return tryRequestPage(*this, std::move(request));
}

QCoro::Task<std::optional<PageResponse>> FetchContext::tryPost(QString url, HeaderMap headers, QByteArray body, int timeoutSec) {
    PageRequest request{QByteArrayLiteral("POST"), std::move(url), std::move(headers), std::move(body),
                        std::chrono::seconds(std::max(timeoutSec, 0))};
    return tryRequestPage(*this, std::move(request));
}

QCoro::Task<PageResponse> requestPage(FetchContext &ctx, PageRequest request) {
    // Only this call touches the context: past the first wait it may be gone (a read that ran out
    // of time goes on until the context's client is closed).
    request.headers = ctx._forSite(pageUrl(request.url), std::move(request.headers));
    // A QCoro task starts running when it is called, so the client is taken from the context here,
    // before the first wait.
    auto reading = readPage(ctx.http(), std::move(request));
    PageResponse page = co_await std::move(reading);
    co_return page;
}

QCoro::Task<std::optional<PageResponse>> tryRequestPage(FetchContext &ctx, PageRequest request) {
    pageUrl(request.url); // the one failure that is not an empty answer
    // A failure inside requestPage is kept in its task and thrown at the co_await, which is why
    // the call can stand outside the try block.
    auto requesting = requestPage(ctx, std::move(request));
    std::optional<PageResponse> page;
    try {
        page = co_await std::move(requesting);
    } catch (...) {
        page.reset();
    }
    co_return page;
}

// --- Text helpers ----------------------------------------------------------------------------

std::optional<QString> charFromCode(std::optional<qint64> code) {
    // Half of a surrogate pair is no character, so that range is refused. A code above 0xFFFF
    // gives a text of two UTF-16 units: 0x1F600 becomes D83D DE00.
    if (!code || *code < 0 || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) return std::nullopt;
    const char32_t c = char32_t(*code);
    return QString::fromUcs4(&c, 1);
}

namespace {

// Every match of the pattern replaced by what fn gives for it (the match itself when none).
QString replaceEach(const QString &text, const QRegularExpression &pattern,
                    const std::function<std::optional<QString>(const QRegularExpressionMatch &)> &fn) {
    // `last` is the end of the previous match. For "a&#65;b" the loop copies "a", adds "A" and
    // sets last to 6; the tail after the loop adds "b". Replacements are not scanned again in the
    // same pass.
    QString out;
    qsizetype last = 0;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        const auto replacement = fn(m);
        out += replacement ? *replacement : m.captured(0);
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

// Twelve digits fit a qint64 in base 10 and 16 alike. None passes through charFromCode to
// replaceEach, which then leaves the reference as it was written.
std::optional<qint64> parseCode(const QString &digits, int base) {
    if (digits.size() > 12) return std::nullopt; // far past any code point
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok, base);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

} // namespace

// Numeric references go first: "&#x41;&#66;" gives "AB", while "&#xD800;" stays as it stands
// because it names a surrogate.
QString html(const QString &text) {
    static const QRegularExpression hexRef(QStringLiteral("&#x([0-9a-fA-F]+);"));
    static const QRegularExpression decRef(QStringLiteral("&#([0-9]+);"));
    QString out = replaceEach(text, hexRef, [](const QRegularExpressionMatch &m) { return charFromCode(parseCode(m.captured(1), 16)); });
    out = replaceEach(out, decRef, [](const QRegularExpressionMatch &m) { return charFromCode(parseCode(m.captured(1), 10)); });
    out.replace(QLatin1String("&amp;"), QLatin1String("&"));
    out.replace(QLatin1String("&lt;"), QLatin1String("<"));
    out.replace(QLatin1String("&gt;"), QLatin1String(">"));
    out.replace(QLatin1String("&quot;"), QLatin1String("\""));
    out.replace(QLatin1String("&apos;"), QLatin1String("'"));
    out.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
    return out;
}

// A pattern that is invalid or has no group gives none instead of failing. A group that took no
// part in the match gives none too, but one that matched nothing gives an empty text.
std::optional<QString> extract(const QString &text, const QRegularExpression &pattern) {
    if (!pattern.isValid() || pattern.captureCount() < 1) return std::nullopt;
    const auto m = pattern.match(text);
    if (!m.hasMatch() || !m.hasCaptured(1)) return std::nullopt;
    return m.captured(1);
}

// Compiles the pattern on each call; code that runs often can keep a static QRegularExpression and
// use the other overload.
std::optional<QString> extract(const QString &text, const QString &pattern) {
    return extract(text, QRegularExpression(pattern));
}

const QRegularExpression &bidiMarksPattern() {
    static const QRegularExpression pattern(QStringLiteral("[\\x{200B}-\\x{200F}\\x{202A}-\\x{202E}\\x{2066}-\\x{2069}]"));
    return pattern;
}

std::optional<QString> cleanTitle(const std::optional<QString> &title) {
    if (!title) return std::nullopt;
    // White space as the page's own scripts see it (ASCII, no-break and the other Unicode blanks).
    static const QRegularExpression blanks(
        QStringLiteral("[\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
                       "\\x{3000}\\x{FEFF}]+"));
    static const QRegularExpression escapes(QStringLiteral(R"(\\[nrt])"));
    static const QRegularExpression likesAndComments(
        QStringLiteral(R"(^[\d.,]+[KM]?\s+likes?,\s*[\d.,]+[KM]?\s+comments?\s*-\s*[^:]+:\s*)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression counters(
        QStringLiteral(R"(^[\d.,]+\s*[KMB]?\s*(?:views?|reactions?|comments?|shares?|likes?))"
                       R"((?:\s*[·•,]\s*[\d.,]+\s*[KMB]?\s*(?:views?|reactions?|comments?|shares?|likes?))*\s*[·•|]\s*)"),
        QRegularExpression::CaseInsensitiveOption);
    // References are decoded first, so that a mark or blank written as "&#x200E;" or "&#160;" is a
    // real character by the time the next steps look for it.
    QString t = html(*title);
    t.remove(bidiMarksPattern());
    // These are escapes left in the text as two characters, a backslash and a letter. They become
    // blanks before the folding, so that "a \n b" ends up with a single space.
    t.replace(escapes, QStringLiteral(" "));
    t.replace(blanks, QStringLiteral(" "));
    // "1.2K likes, 34 comments - someone: Hello" becomes "Hello".
    if (const auto m = likesAndComments.match(t); m.hasMatch()) t.remove(0, m.capturedLength());
    // "12K views · 300 reactions | Hello" becomes "Hello". The closing separator is required, so
    // "5 views of Rome" keeps its number.
    if (const auto m = counters.match(t); m.hasMatch()) t.remove(0, m.capturedLength());
    t = t.trimmed();
    if (t.isEmpty()) return std::nullopt;
    return t;
}

QString urlUnescape(const QString &text) {
    static const QRegularExpression unit(QStringLiteral(R"(\\u([0-9a-fA-F]{4}))"));
    QString out = text;
    out.replace(QLatin1String("\\/"), QLatin1String("/"));
    out.replace(QLatin1String("\\\\"), QLatin1String("\\"));
    return replaceEach(out, unit, [](const QRegularExpressionMatch &m) -> std::optional<QString> {
        return QString(QChar(char16_t(m.captured(1).toUInt(nullptr, 16))));
    });
}

QString fmtCount(qint64 count) { return viewCountText(count, MillionsRounding::viaDouble); }

std::optional<QString> validThumb(const std::optional<QString> &url) {
    if (url && url->startsWith(QLatin1String("http"))) return url;
    return std::nullopt;
}

// The built-in words count anywhere in the title, the extra words only as the whole of it: with
// the extra word "Home", "HOME" is bad and "Home cooking" is not. A missing or blank title is not
// bad, so callers must test for that themselves.
bool isBadPageTitle(const std::optional<QString> &title, const QStringList &extraWords) {
    const QString t = title.value_or(QString()).trimmed().toLower();
    if (t.isEmpty()) return false;
    for (const QString &word : {QStringLiteral("log in"), QStringLiteral("sign up"), QStringLiteral("login"),
                                QStringLiteral("error"), QStringLiteral("خطأ"), QStringLiteral("تسجيل الدخول")})
        if (t.contains(word)) return true;
    for (const QString &word : extraWords)
        if (t == word.toLower()) return true;
    return false;
}

QString fallbackId(const QString &link) { return QString::number(VideoInfo::urlHash(link)); }

// The dot and "?" are outside the class, so "mp4?x=1" and "tar.gz" give the fall-back, as does an
// empty text. The fall-back itself is not checked.
QString safeExtension(const QString &ext, const QString &fallback) {
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9]{1,8}$"));
    return safe.match(ext).hasMatch() ? ext : fallback;
}

// --- The Open Graph reader -------------------------------------------------------------------

namespace {

// The value comes back as the page wrote it, references still encoded, so callers decode it. An
// empty content attribute does not match and counts as a missing tag.
std::optional<QString> metaTag(const QString &page, const char *property) {
    // This attribute order and double quotes only, as the sites write them.
    const QString pattern = QStringLiteral(R"re(<meta property="%1" content="([^"]+)")re")
                                .arg(QRegularExpression::escape(QString::fromLatin1(property)));
    return extract(page, pattern);
}

} // namespace

QCoro::Task<VideoInfo> fetchViaOpenGraph(FetchContext &ctx, QString url, QString platform) {
    PageRequest request{QByteArrayLiteral("GET"),
                        url,
                        {{QStringLiteral("User-Agent"), QStringLiteral("facebookexternalhit/1.1")},
                         {QStringLiteral("Accept"), QStringLiteral("text/html")}},
                        {},
                        20s};
    auto fetching = requestPage(ctx, std::move(request));
    const PageResponse response = co_await std::move(fetching);
    const QString page = response.text();

    std::optional<QString> video;
    // The first tag found wins, the secure address before the plain ones; when none is there,
    // video stays empty and the read fails below.
    for (const char *tag : {"og:video:secure_url", "og:video:url", "og:video"})
        if ((video = metaTag(page, tag))) break;
    std::optional<QString> title = metaTag(page, "og:title");
    if (!title) title = extract(page, QStringLiteral("<title>([^<]+)</title>"));
    // Decoded with html alone, not cleanTitle, so counter prefixes stay. A page without a title is
    // shown as "Video".
    const QString shownTitle = html(title.value_or(QStringLiteral("Video")));
    std::optional<QString> thumbnail = metaTag(page, "og:image:secure_url");
    if (!thumbnail) thumbnail = metaTag(page, "og:image");
    if (!video) throw AppError(S::errExtractionFailed());

    // The address as the page writes it in an attribute: "&amp;" stands for "&".
    QString address = *video;
    address.replace(QLatin1String("&amp;"), QLatin1String("&"));
    QString ext = QStringLiteral("mp4");
    // The extension may stand anywhere in the address, as in "clip.webm?x=1", so a query does not
    // hide it. The tests run in order, and an address with none of the three stays "mp4".
    if (address.contains(QLatin1String(".mp4"))) ext = QStringLiteral("mp4");
    else if (address.contains(QLatin1String(".webm"))) ext = QStringLiteral("webm");
    else if (address.contains(QLatin1String(".m3u8"))) ext = QStringLiteral("m3u8");

    VideoFormat format;
    format.formatId = platform + QStringLiteral("_video");
    format.ext = ext;
    format.vcodec = QStringLiteral("h264");
    format.acodec = QStringLiteral("aac");
    format.url = address;
    // The id is the hash of the link the caller passed, not of the media address, so it stays the
    // same when the page names another file.
    co_return VideoInfo::forSocialMedia({format}, fallbackId(url), platform, shownTitle, std::nullopt, thumbnail);
}

} // namespace zorbel::social
