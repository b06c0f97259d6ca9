/*
 * Reads a post from up to four sources and stops at the first that yields a video address. The
 * shortcode comes first, because the embed address and the result's id are built from it. Three
 * page requests are then created before the first is awaited, and their answers are read in a
 * fixed order into one Gathered, where earlier finds win. The hidden page is opened when all three
 * gave no video. The page texts are searched through meta_pages::find, which returns raw captures;
 * the caller picks the unescaping that suits each source.
 */
#include "services/social/instagram.h"

#include <QRegularExpression>

#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/social/facebook.h"
#include "services/social/video_sniffer.h"

namespace zorbel::social {

namespace instagram {

// ---------------------------------------------------------------------------------------------
// Hosts

QString webHost() { return QStringLiteral("www.instagram.com"); }
QString homeUrl() { return QStringLiteral("https://www.instagram.com/"); }

std::optional<QString> shortcode(const QString &link) {
    static const QRegularExpression form(QStringLiteral(R"re(/(?:p|reel|tv)/([A-Za-z0-9_-]+))re"));
    return extract(link, form);
}

} // namespace instagram

namespace meta_pages {

QString desktopUa() {
    return QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                          "Chrome/120.0.0.0 Safari/537.36");
}

QString phoneUa() {
    return QStringLiteral("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
                          "Gecko) Version/17.0 Mobile/15E148 Safari/604.1");
}

QString crawlerUa() {
    return QStringLiteral("facebookexternalhit/1.1 (+http://") + facebook::wwwHost() +
           QStringLiteral("/externalhit_uatext.php)");
}

// The enum value is the index into the list: Pattern::videoUrl is 5 and picks the sixth source,
// "video_url". A new pattern needs its enum entry and its source at the same position, or the
// later ones shift. The list is compiled once, on the first call. Captures come back as the page
// writes them, with JSON escapes or HTML entities still inside.
std::optional<QString> find(const QString &text, Pattern pattern) {
    static const QList<QRegularExpression> patterns = [] {
        QList<QRegularExpression> p;
        // The meta patterns expect the property or name attribute before content, with exactly
        // this spacing. The "video_versions" pattern takes the first entry of the array and steps
        // over backslash pairs, so an escaped character does not end the address early.
        for (const char *source : {
                 R"re(<meta property="og:video:secure_url" content="([^"]+)")re",
                 R"re(<meta property="og:video" content="([^"]+)")re",
                 R"re(<meta property="og:title" content="([^"]+)")re",
                 R"re(<meta property="og:description" content="([^"]+)")re",
                 R"re(<meta property="og:image" content="([^"]+)")re",
                 R"re("video_url":"(https://[^"]+)")re",
                 R"re("video_versions":\[\{"type":\d+,"url":"((?:[^"\\]|\\.)+)")re",
                 R"re(<video[^>]+src="([^"]+)")re",
                 R"re("contentUrl":"(https://[^"]*\.mp4[^"]*)")re",
                 R"re("caption":"([^"]+)")re",
                 R"re("thumbnail_url":"(https://[^"]+)")re",
                 R"re(<meta name="description" content="([^"]+)")re",
             })
            p.append(QRegularExpression(QString::fromUtf8(source)));
        return p;
    }();
    return extract(text, patterns.at(int(pattern)));
}

} // namespace meta_pages

namespace {

using meta_pages::Pattern;

// For addresses cut out of JSON strings. None stays none rather than becoming an empty text, so
// the "if (!g.video)" steps can go on to the next source.
std::optional<QString> unescaped(std::optional<QString> text) {
    if (text) return urlUnescape(*text);
    return std::nullopt;
}

// For addresses cut out of HTML attributes: "v.mp4?a=1&amp;b=2" becomes "v.mp4?a=1&b=2".
std::optional<QString> ampFixed(std::optional<QString> text) {
    if (text) text->replace(QLatin1String("&amp;"), QLatin1String("&"));
    return text;
}

// What the page texts gave; a later source fills only what is still none.
struct Gathered {
    std::optional<QString> video, title, description, thumbnail;

    // Leaves the video alone, since each page has its own pattern and unescaping for it.
    void fillMeta(const QString &text) {
        if (!thumbnail) thumbnail = meta_pages::find(text, Pattern::ogImage);
        if (!title) title = meta_pages::find(text, Pattern::ogTitle);
        if (!description) description = meta_pages::find(text, Pattern::ogDescription);
    }
};

// A text that isBadPageTitle rejects becomes none, which lets the final title fall through to the
// description and then to the fixed text.
std::optional<QString> goodTitle(const std::optional<QString> &text) {
    auto cleaned = cleanTitle(text);
    if (isBadPageTitle(cleaned, {QStringLiteral("instagram")})) return std::nullopt;
    return cleaned;
}

HeaderMap withAccept(HeaderMap headers) {
    headers.set(QStringLiteral("Accept"), QStringLiteral("text/html"));
    return headers;
}

} // namespace

QCoro::Task<VideoInfo> fetchInstagram(FetchContext &ctx, QString url) {
    const auto code = instagram::shortcode(url);
    // Thrown before any request is made.
    if (!code) throw AppError(S::errUnsupportedUrl());

    // Three readings of the post at once: the embed page, the phone page and the crawler's page.
    HeaderMap embedHeaders = withAccept({{QStringLiteral("User-Agent"), meta_pages::desktopUa()}});
    embedHeaders.set(QStringLiteral("Referer"), instagram::homeUrl());
    const QString embed = QStringLiteral("https://") + instagram::webHost() + QStringLiteral("/p/") + *code +
                          QStringLiteral("/embed/captioned/");
    // The embed and phone requests carry the context's cookie; the crawler's request goes without
    // it.
    auto a = ctx.tryGet(embed, ctx.withCookie(embedHeaders), 20);
    auto b = ctx.tryGet(url, ctx.withCookie(withAccept({{QStringLiteral("User-Agent"), meta_pages::phoneUa()}})), 15);
    auto c = ctx.tryGet(url, withAccept({{QStringLiteral("User-Agent"), meta_pages::crawlerUa()}}), 15);

    Gathered g;
    {
        const auto response = co_await std::move(a);
        // No answer is read as an empty text: every search below then finds nothing, and the phone
        // page is next.
        const QString text = response ? response->text() : QString();
        g.video = unescaped(meta_pages::find(text, Pattern::videoUrl));
        // The tag's address is HTML attribute text: "&amp;" there is the "&" of the query.
        if (!g.video) g.video = ampFixed(meta_pages::find(text, Pattern::videoTag));
        if (!g.video) g.video = meta_pages::find(text, Pattern::contentUrl);
        g.title = meta_pages::find(text, Pattern::ogTitle);
        g.description = meta_pages::find(text, Pattern::ogDescription);
        if (!g.description) g.description = meta_pages::find(text, Pattern::caption);
        g.thumbnail = meta_pages::find(text, Pattern::ogImage);
        if (!g.thumbnail) g.thumbnail = unescaped(meta_pages::find(text, Pattern::thumbnailUrl));
    }
    // Awaited only when the embed page gave no video. If it did give one, a title or thumbnail it
    // lacked stays none, because the other two answers are not read.
    if (!g.video) {
        const auto response = co_await std::move(b);
        if (response) {
            const QString text = response->text();
            g.video = ampFixed(meta_pages::find(text, Pattern::ogVideoSecureUrl));
            if (!g.video) g.video = ampFixed(meta_pages::find(text, Pattern::ogVideo));
            g.fillMeta(text);
        }
    }
    if (!g.video) {
        const auto response = co_await std::move(c);
        if (response) {
            const QString text = response->text();
            // On the crawler's page the video is sought in the JSON, not in the Open Graph tags;
            // the other fields fill only what both earlier pages left open.
            g.video = unescaped(meta_pages::find(text, Pattern::videoVersions));
            g.fillMeta(text);
        }
    }
    if (!g.video) {
        auto sniff = VideoSniffer::instance().sniffMatchingRequestUrl(QUrl(url));
        g.video = co_await std::move(sniff);
        // An empty address counts as nothing found; otherwise it would pass the check below and
        // end up in the format.
        if (g.video && g.video->isEmpty()) g.video.reset();
    }
    if (!g.video) throw LoginRequiredError(S::loginNeededTitle() + QStringLiteral(" (Instagram)"), url);

    const auto title = goodTitle(g.title);
    const auto description = goodTitle(g.description);
    VideoFormat format;
    // The container and codecs are fixed labels, not read from the page, and no width or height is
    // set.
    format.formatId = QStringLiteral("ig_video");
    format.ext = QStringLiteral("mp4");
    format.vcodec = QStringLiteral("h264");
    format.acodec = QStringLiteral("aac");
    format.url = g.video;
    co_return VideoInfo::forSocialMedia({format}, *code, QStringLiteral("instagram"),
                                        title.value_or(description.value_or(QStringLiteral("Instagram Video"))),
                                        std::nullopt, g.thumbnail);
}

} // namespace zorbel::social
