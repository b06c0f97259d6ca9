#include "services/social/tiktok.h"

#include <QRegularExpression>

#include <chrono>
#include <cmath>
#include <limits>

#include "core/async.h"
#include "core/http_client.h"
#include "core/json.h"
#include "l10n/strings.h"
#include "models/app_error.h"
#include "services/social/social_sites.h"
#include "services/social/video_sniffer.h"

namespace zorbel::social {

namespace tiktok {

// ---------------------------------------------------------------------------------------------
// Hosts

QString domain() { return QString::fromLatin1(sites::kTikTok); }
QString webHost() { return QStringLiteral("www.tiktok.com"); }
QString homeUrl() { return QStringLiteral("https://www.tiktok.com/"); }
QStringList shortLinkHosts() { return {QStringLiteral("vm.tiktok.com"), QStringLiteral("vt.tiktok.com")}; }

namespace {

// The words of the hosts that serve the site's media.
const QStringList &mediaHostWords() {
    static const QStringList words = {QStringLiteral("tiktok"), QStringLiteral("ibyteimg"), QStringLiteral("bytetcdn"),
                                      QStringLiteral("bytecdn")};
    return words;
}

using namespace std::chrono_literals;

constexpr int kPageLimitSec = 25;
constexpr auto kProbeLimit = 8s;
constexpr auto kSniffLimit = 35s;
constexpr auto kSniffSettle = 4s;

const QString kDesktopUa = QStringLiteral(
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36");
const QString kAndroidUa = QStringLiteral(
    "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Mobile Safari/537.36");

HeaderMap pageHeaders() {
    return {{QStringLiteral("User-Agent"), kDesktopUa},
            {QStringLiteral("Referer"), homeUrl()},
            {QStringLiteral("Accept-Language"), QStringLiteral("en-US,en;q=0.9")},
            {QStringLiteral("Accept"), QStringLiteral("text/html,application/xhtml+xml")}};
}

// A number of the item taken as a whole number; another kind, or one that no whole number holds,
// fails like any field of the wrong kind.
std::optional<qint64> wholeNumber(const Json &obj, const char *key) {
    if (!json::has(obj, key)) return std::nullopt;
    const Json &v = obj.at(key);
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
            throw JsonTypeError(QStringLiteral("\"%1\" is out of range").arg(QString::fromUtf8(key)));
        return v.get<std::int64_t>();
    }
    const double d = json::real(obj, key);
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
        throw JsonTypeError(QStringLiteral("\"%1\" is out of range").arg(QString::fromUtf8(key)));
    return qint64(std::trunc(d));
}

// Walks a path of keys; none when a step is missing or not an object.
const Json *walk(const Json &root, std::initializer_list<const char *> path) {
    const Json *at = &root;
    for (const char *key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at->is_object() ? at : nullptr;
}

std::optional<Json> itemFrom(const QString &page) {
    static const QRegularExpression universal(
        QStringLiteral(R"re(<script id="__UNIVERSAL_DATA_FOR_REHYDRATION__"[^>]*>([\s\S]*?)</script>)re"));
    static const QRegularExpression next(
        QStringLiteral(R"re(<script id="__NEXT_DATA__" type="application/json">([\s\S]*?)</script>)re"));
    struct Rule {
        const QRegularExpression &pattern;
        std::initializer_list<const char *> path;
    };
    const Rule rules[] = {
        {universal, {"__DEFAULT_SCOPE__", "webapp.video-detail", "itemInfo", "itemStruct"}},
        {next, {"props", "pageProps", "itemInfo", "itemStruct"}},
    };
    for (const Rule &rule : rules) {
        const auto text = extract(page, rule.pattern);
        if (!text) continue;
        try {
            const Json root = json::parse(text->toUtf8());
            if (const Json *item = walk(root, rule.path)) return *item;
        } catch (const std::exception &) {
        }
    }
    return std::nullopt;
}

Item readItem(const std::optional<Json> &item) {
    Item out;
    if (!item) return out;
    const Json &i = *item;
    out.id = json::optString(i, "id");
    out.desc = json::optString(i, "desc");
    if (const Json *video = json::optObject(i, "video")) {
        out.playAddr = json::optString(*video, "playAddr");
        out.downloadAddr = json::optString(*video, "downloadAddr");
        out.cover = json::optString(*video, "cover");
        out.duration = wholeNumber(*video, "duration");
        out.width = wholeNumber(*video, "width");
        out.height = wholeNumber(*video, "height");
    }
    if (const Json *author = json::optObject(i, "author")) {
        out.uploader = json::optString(*author, "nickname");
        if (!out.uploader) out.uploader = json::optString(*author, "uniqueId");
    }
    if (const Json *stats = json::optObject(i, "stats")) out.playCount = wholeNumber(*stats, "playCount");
    return out;
}

VideoFormat makeFormat(const QString &id, const QString &url, const Item &item, std::optional<QString> note,
                       std::optional<QString> cookie) {
    VideoFormat format;
    format.formatId = id;
    format.ext = QStringLiteral("mp4");
    format.width = item.width;
    format.height = item.height;
    format.vcodec = QStringLiteral("h264");
    format.acodec = QStringLiteral("aac");
    format.formatNote = std::move(note);
    format.url = url;
    format.refererHeader = homeUrl();
    format.cookieHeader = std::move(cookie);
    return format;
}

// A fall-back format: the address proved with the hidden page's cookies.
QCoro::Task<std::optional<VideoFormat>> tryWithCookie(FetchContext &ctx, Item item, std::optional<QString> cookie,
                                                      QString id, std::optional<QString> address) {
    if (!address || address->isEmpty()) co_return std::nullopt;
    auto probe = ttUrlIsRealVideo(ctx, *address, cookie);
    if (!co_await std::move(probe)) co_return std::nullopt;
    co_return makeFormat(id, *address, item, std::nullopt, cookie);
}

QCoro::Task<bool> probeIfAny(FetchContext &ctx, std::optional<QString> url) {
    if (!url || url->isEmpty()) co_return false;
    auto probe = ttUrlIsRealVideo(ctx, *url, std::nullopt);
    co_return co_await std::move(probe);
}

} // namespace

Item ttItemOf(const QString &page) { return readItem(itemFrom(page)); }

// ---------------------------------------------------------------------------------------------
// Links

bool isShortLink(const QString &link) {
    for (const QString &host : shortLinkHosts()) {
        if (link.contains(host)) return true;
    }
    return link.contains(domain() + QStringLiteral("/t/"));
}

bool isVideoLink(const QString &link) {
    static const QRegularExpression form(QRegularExpression::escape(domain()) + QStringLiteral(R"re(/.*/(video|photo)/\d+)re"));
    return form.match(link).hasMatch();
}

QString noWatermarkNote() { return QStringLiteral("بدون علامة مائية"); }

// ---------------------------------------------------------------------------------------------
// Probes

QCoro::Task<bool> ttUrlIsRealVideo(FetchContext &ctx, QString url, std::optional<QString> cookieHeader) {
    try {
        if (!QUrl(url).isValid()) co_return false;
        HeaderMap headers{{QStringLiteral("User-Agent"), kAndroidUa},
                          {QStringLiteral("Referer"), homeUrl()},
                          {QStringLiteral("Range"), QStringLiteral("bytes=0-1023")}};
        if (cookieHeader && !cookieHeader->isEmpty()) headers.set(QStringLiteral("Cookie"), *cookieHeader);
        PageRequest request{QByteArrayLiteral("GET"), url, std::move(headers), {}, kProbeLimit};
        request.limitNamesAddress = false;
        auto sent = sendPage(ctx.http(), std::move(request));
        const HttpResponse response = co_await std::move(sent);
        // The media itself is never read here.
        response.body->cancel();
        if (response.status >= 400) co_return false;
        const QString type = response.header(QStringLiteral("content-type")).toLower();
        co_return !(type.startsWith(QLatin1String("image/")) || type.startsWith(QLatin1String("text/")) ||
                    type.contains(QLatin1String("json")));
    } catch (const std::exception &) {
        co_return false;
    }
}

bool ttLooksLikeVideo(const QString &url) {
    const QUrl parsed(url);
    const QString lower = url.toLower();
    const QString host = parsed.isValid() ? parsed.host().toLower() : QString();
    bool known = false;
    for (const QString &word : mediaHostWords()) known = known || host.contains(word);
    if (!known) return false;
    const QString path = parsed.isValid() ? parsed.path().toLower() : lower;
    static const QRegularExpression image(QStringLiteral("\\.(jpe?g|png|webp|gif|heic|bmp|ico)\\z"));
    if (image.match(path).hasMatch()) return false;
    if (path.endsWith(QLatin1String(".mp4")) || path.contains(QLatin1String("/play/")) ||
        path.contains(QLatin1String("/video/tos/")))
        return true;
    return lower.contains(QLatin1String("mime_type=video_mp4"));
}

} // namespace tiktok

// ---------------------------------------------------------------------------------------------
// The reader

QCoro::Task<VideoInfo> fetchTikTok(FetchContext &ctx, QString url) {
    using namespace tiktok;
    const QString suffix = QStringLiteral(" (TikTok)");
    const bool shortLink = isShortLink(url);
    if (!shortLink && !isVideoLink(url)) throw AppError(S::errUnsupportedUrl() + suffix);

    auto startSniff = [](const QString &address) {
        return VideoSniffer::instance().collectMatchingRequestUrls(QUrl(address), &ttLooksLikeVideo, kSniffLimit,
                                                                   std::nullopt, kSniffSettle, false);
    };

    // 1. The page (a short link first ends at its video page), with the hidden page started beside it.
    QString pageAddress = url;
    std::optional<QString> pageText;
    std::optional<QCoro::Task<QStringList>> sniff;
    if (shortLink) {
        std::optional<PageResponse> response;
        try {
            auto get = ctx.tryGet(url, pageHeaders(), kPageLimitSec);
            response = co_await std::move(get);
        } catch (const std::exception &) {
        }
        if (!response) throw AppError(S::errExtractionFailed() + suffix);
        pageText = response->text();
        pageAddress = response->url.toString();
        sniff.emplace(startSniff(pageAddress));
    } else {
        sniff.emplace(startSniff(pageAddress));
        try {
            auto get = ctx.tryGet(url, pageHeaders(), kPageLimitSec);
            const auto response = co_await std::move(get);
            if (response) pageText = response->text();
        } catch (const std::exception &) {
        }
    }

    // 2. The item the page embeds.
    const Item item = pageText ? ttItemOf(*pageText) : Item{};

    // 3. The two addresses, probed together.
    std::optional<VideoFormat> format;
    {
        auto download = probeIfAny(ctx, item.downloadAddr);
        auto play = probeIfAny(ctx, item.playAddr);
        const bool downloadOk = co_await std::move(download);
        const bool playOk = co_await std::move(play);
        if (downloadOk)
            format = makeFormat(QStringLiteral("tt_dl"), *item.downloadAddr, item, noWatermarkNote(), std::nullopt);
        else if (playOk)
            format = makeFormat(QStringLiteral("tt_play"), *item.playAddr, item, std::nullopt, std::nullopt);
    }

    // 4. The hidden page's media requests, and its cookies for the page.
    if (!format) {
        const QStringList sniffed = co_await std::move(*sniff);
        auto readCookie = VideoSniffer::instance().cookieHeaderFor(QUrl(pageAddress));
        const std::optional<QString> cookie = co_await std::move(readCookie);
        {
            auto t = tryWithCookie(ctx, item, cookie, QStringLiteral("tt_dl"), item.downloadAddr);
            format = co_await std::move(t);
        }
        if (!format) {
            auto t = tryWithCookie(ctx, item, cookie, QStringLiteral("tt_play"), item.playAddr);
            format = co_await std::move(t);
        }
        for (const QString &address : sniffed) {
            if (format) break;
            auto t = tryWithCookie(ctx, item, cookie, QStringLiteral("tt_webview"), address);
            format = co_await std::move(t);
        }
    }

    if (!format) throw AppError(S::errExtractionFailed() + suffix);

    co_return VideoInfo::forSocialMedia({*format}, item.id.value_or(fallbackId(url)), QStringLiteral("tiktok"),
                                        item.desc.value_or(QStringLiteral("TikTok Video")), item.duration, item.cover,
                                        item.uploader,
                                        item.playCount ? std::optional<QString>(fmtCount(*item.playCount))
                                                       : std::nullopt);
}

} // namespace zorbel::social
