/*
 * Reads a TikTok link into formats that have each answered a small test request. The page text
 * yields an item record, the record yields candidate addresses, and the candidates are sorted,
 * thinned to one an id and probed without cookies. The hidden page is started early, but its
 * results are awaited only when no candidate answers; then the same addresses, and after them the
 * collected ones, are tried with its cookies until one passes. Failed probes and page requests
 * count as "no", while a field of the wrong kind in the item itself ends the read.
 */
#include "services/social/tiktok.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "core/async.h"
#include "core/http_client.h"
#include "core/json.h"
#include "l10n/strings.h"
#include "core/app_error.h"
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
    // Matched as parts of a host name, so one word covers many hosts: "tiktok" also fits
    // "v16.tiktokcdn.com".
    static const QStringList words = {QStringLiteral("tiktok"), QStringLiteral("ibyteimg"), QStringLiteral("bytetcdn"),
                                      QStringLiteral("bytecdn")};
    return words;
}

using namespace std::chrono_literals;

constexpr int kPageLimitSec = 25;
constexpr auto kProbeLimit = 8s;
constexpr auto kSniffLimit = 35s;
constexpr auto kSniffSettle = 4s;

// The desktop agent goes with the page requests, the Android one with the media probes.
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
    // A missing key is none, not an error, so callers can tell "not given" from "given wrongly".
    if (!json::has(obj, key)) return std::nullopt;
    const Json &v = obj.at(key);
    if (v.is_number_integer()) {
        // Without this check an unsigned value above the signed maximum, such as
        // 9223372036854775808, would come out of the signed read as a negative number.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
            throw JsonTypeError(QStringLiteral("\"%1\" is out of range").arg(QString::fromUtf8(key)));
        return v.get<std::int64_t>();
    }
    const double d = json::real(obj, key);
    // The bound lies just under 2^63 (about 9.223e18), so the cast below cannot overflow; infinity
    // and NaN, which have no whole value, are turned away first.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
        throw JsonTypeError(QStringLiteral("\"%1\" is out of range").arg(QString::fromUtf8(key)));
    // The fraction is cut off towards zero: 12.9 gives 12 and -12.9 gives -12.
    return qint64(std::trunc(d));
}

// Walks a path of keys; none when a step is missing or not an object.
const Json *walk(const Json &root, std::initializer_list<const char *> path) {
    // The result points into root and is valid only as long as root is. The value at the end of
    // the path must be an object as well, or the walk gives none.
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
    // The lazy group stops at the first closing script tag, and [\s\S] lets the JSON run over
    // several lines. Both patterns are static, so they are compiled once.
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
    // The rules are tried in order. A block that is absent, does not parse or lacks the path leads
    // to the next rule, so a page with a broken first block can still be read from the second.
    for (const Rule &rule : rules) {
        const auto text = extract(page, rule.pattern);
        if (!text) continue;
        try {
            const Json root = json::parse(text->toUtf8());
            // The item is returned as a copy, because the pointer from walk leads into root, which
            // ends with this block.
            if (const Json *item = walk(root, rule.path)) return *item;
        } catch (const std::exception &) {
        }
    }
    return std::nullopt;
}

// The codec family of a rendition: the site names H.264 "h264" and HEVC "h265_hvc1" or "bytevc1".
QString codecFamily(const QString &codecType) {
    const QString c = codecType.toLower();
    if (c.startsWith(QLatin1String("h264")) || c.startsWith(QLatin1String("avc"))) return QStringLiteral("h264");
    if (c.startsWith(QLatin1String("h265")) || c.startsWith(QLatin1String("hevc")) || c.startsWith(QLatin1String("bytevc1")) ||
        c.startsWith(QLatin1String("hvc1")) || c.startsWith(QLatin1String("hev1")))
        return QStringLiteral("hevc");
    // The codec becomes part of the format id in directFormats, so an unfamiliar name passes
    // through safeExtension first. Such a codec is neither "h264" nor "hevc" and is ranked behind
    // both.
    return safeExtension(c, QStringLiteral("video"));
}

// One entry of bitrateInfo, or none when it is of another shape or has no address.
std::optional<Rendition> renditionOf(const Json &entry) {
    // A field of the wrong kind throws, and catching it here costs only this entry. In readItem
    // the same kind of error is not caught and reaches the caller.
    try {
        if (!entry.is_object()) return std::nullopt;
        const Json *play = json::optObject(entry, "PlayAddr");
        const Json *list = play ? json::optArray(*play, "UrlList") : nullptr;
        if (!list) return std::nullopt;
        Rendition r;
        for (const Json &url : *list) {
            // The limit on renditions also serves as the limit on the addresses of one rendition.
            if (r.urls.size() >= kMaxRenditions) break;
            if (url.is_string() && !url.get_ref<const std::string &>().empty())
                r.urls.append(QString::fromStdString(url.get<std::string>()));
        }
        if (r.urls.isEmpty()) return std::nullopt;
        // Only the first address is offered and probed. The others are kept so that directFormats
        // can recognise a play address that repeats one of them.
        r.url = r.urls.first();
        r.width = wholeNumber(*play, "Width");
        r.height = wholeNumber(*play, "Height");
        r.size = wholeNumber(*play, "DataSize");
        r.bitrate = wholeNumber(entry, "Bitrate");
        // An entry without a codec name is taken as H.264, which puts it in the first rank of its
        // height.
        r.codec = codecFamily(json::optString(entry, "CodecType").value_or(QStringLiteral("h264")));
        // A size of zero or less says nothing about the file, so it is treated as unknown.
        if (r.size && *r.size <= 0) r.size.reset();
        return r;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

Item readItem(const std::optional<Json> &item) {
    Item out;
    // Without an item every field stays none and the list empty, so directFormats makes no probes
    // and the reader goes on to the hidden page.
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
        // A bitrateInfo that is missing or not a list is passed over, which leaves the play and
        // download addresses to work with.
        if (const auto it = video->find("bitrateInfo"); it != video->end() && it->is_array()) {
            for (const Json &entry : *it) {
                // This also bounds the probes: at most 16 renditions, the play address and the
                // download address make 18.
                if (out.renditions.size() >= kMaxRenditions) break;
                if (auto r = renditionOf(entry)) out.renditions.append(std::move(*r));
            }
        }
    }
    if (const Json *author = json::optObject(i, "author")) {
        out.uploader = json::optString(*author, "nickname");
        // The account's unique id stands in when there is no nickname.
        if (!out.uploader) out.uploader = json::optString(*author, "uniqueId");
    }
    if (const Json *stats = json::optObject(i, "stats")) out.playCount = wholeNumber(*stats, "playCount");
    return out;
}

// The shorter side of a picture, else whichever side is known: the quality a format is listed at.
std::optional<qint64> shorterSide(std::optional<qint64> width, std::optional<qint64> height) {
    // 1080x1920 and 1920x1080 both give 1080. With one side missing, the known one is used as it
    // is.
    if (width && height) return std::min(*width, *height);
    return height ? height : width;
}

VideoFormat makeFormat(const QString &id, const QString &url, std::optional<qint64> width, std::optional<qint64> height,
                       std::optional<QString> cookie) {
    VideoFormat format;
    format.formatId = id;
    format.ext = QStringLiteral("mp4");
    format.height = shorterSide(width, height);
    // Height already holds the shorter side, so a portrait width would only repeat it: 1080x1920
    // keeps height 1080 and no width, while 1920x1080 keeps both. A square picture counts as
    // landscape.
    if (width && height && *width >= *height) format.width = width;
    // This is an assumption about the file. directFormats replaces it with the listed codec for
    // renditions; the play, download and hidden page formats keep it.
    format.vcodec = QStringLiteral("h264");
    format.acodec = QStringLiteral("aac");
    format.url = url;
    // The probe sends the same Referer, so the format is fetched under the condition it was proved
    // under.
    format.refererHeader = homeUrl();
    format.cookieHeader = std::move(cookie);
    return format;
}

VideoFormat makeFormat(const QString &id, const QString &url, const Item &item, std::optional<QString> cookie) {
    return makeFormat(id, url, item.width, item.height, std::move(cookie));
}

// A fall-back format: the address proved with the hidden page's cookies.
QCoro::Task<std::optional<VideoFormat>> tryWithCookie(FetchContext &ctx, Item item, std::optional<QString> cookie,
                                                      QString id, std::optional<QString> address) {
    // An absent or empty address ends here without a request, so callers need not check theirs
    // first.
    if (!address || address->isEmpty()) co_return std::nullopt;
    auto probe = ttUrlIsRealVideo(ctx, *address, cookie);
    if (!co_await std::move(probe)) co_return std::nullopt;
    // The cookie that was sent with the probe goes into the format, since the address may answer
    // only with it. The picture size is the item's, also for an address the hidden page collected.
    co_return makeFormat(id, *address, item, cookie);
}

// The formats of the item's own addresses that answer with media, without cookies: one for each
// rendition of bitrateInfo (one a height and codec, the richer kept), and the play address where it
// is none of theirs, tallest first, H.264 first within a height; then the download address, which
// carries the watermark, behind every clean file of its height.
QCoro::Task<QList<VideoFormat>> directFormats(FetchContext &ctx, Item item) {
    struct Candidate {
        VideoFormat format;
        int rank = 0;        // 0: H.264, 1: HEVC, 2: another codec, 3: the watermarked download
        qint64 bitrate = 0;
    };
    QList<Candidate> candidates;
    QSet<QString> cleanAddresses;
    for (const Rendition &r : item.renditions) {
        VideoFormat f = makeFormat(QString(), r.url, r.width, r.height, std::nullopt);
        // The id is built from height and codec, as in "tt_1080_hevc", and an unknown height gives
        // "tt_0_h264". Equal ids are what the thinning step below looks for.
        f.formatId = QStringLiteral("tt_%1_%2").arg(f.height.value_or(0)).arg(r.codec);
        f.vcodec = r.codec;
        f.filesize = r.size;
        const int rank = r.codec == QLatin1String("h264") ? 0 : r.codec == QLatin1String("hevc") ? 1 : 2;
        candidates.append({std::move(f), rank, r.bitrate.value_or(0)});
        // All addresses of the list are recorded, not only the offered one, so a play address that
        // is a rendition's second address is still recognised.
        for (const QString &url : r.urls) cleanAddresses.insert(url);
    }
    // Rank 0 with a bitrate of 0 puts the play address behind the H.264 renditions of its height
    // that state a bitrate, but before HEVC.
    if (item.playAddr && !item.playAddr->isEmpty() && !cleanAddresses.contains(*item.playAddr))
        candidates.append({makeFormat(QStringLiteral("tt_play"), *item.playAddr, item, std::nullopt), 0, 0});
    if (item.downloadAddr && !item.downloadAddr->isEmpty())
        candidates.append({makeFormat(QStringLiteral("tt_dl"), *item.downloadAddr, item, std::nullopt), 3, 0});

    // Height decides first, then rank, then bitrate. For example, 1080 H.264 comes before 1080
    // HEVC, then the 1080 download, then 720 H.264. An unknown height counts as 0 and goes last,
    // and full ties keep the order they were listed in.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
        const qint64 ha = a.format.height.value_or(0), hb = b.format.height.value_or(0);
        if (ha != hb) return ha > hb;
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.bitrate > b.bitrate;
    });
    // One format an id: the richer of two renditions of one height and codec.
    QList<Candidate> kept;
    // This relies on the sort above: within one id the higher bitrate comes first, so the first
    // one seen is the one to keep. Of two "tt_1080_h264" entries at 3000000 and 1500000, the
    // second is dropped.
    QSet<QString> ids;
    for (Candidate &c : candidates)
        if (!ids.contains(c.format.formatId)) {
            ids.insert(c.format.formatId);
            kept.append(std::move(c));
        }

    // Probed together; each address once.
    QHash<QString, int> probeOf;
    // A QCoro task starts running when it is made, so all probes are under way before the first is
    // awaited, and the wait is about that of the slowest one, not the sum.
    std::vector<QCoro::Task<bool>> probes;
    for (const Candidate &c : kept)
        if (!probeOf.contains(*c.format.url)) {
            // The map holds the position of the address's answer. If the play and download
            // addresses are the same, both formats share one probe and stand or fall together.
            probeOf.insert(*c.format.url, int(probes.size()));
            probes.push_back(ttUrlIsRealVideo(ctx, *c.format.url, std::nullopt));
        }
    std::vector<bool> answers;
    // Awaiting in the order of creation keeps answers in step with the positions in probeOf. A
    // failed probe answers false, so one bad address does not end the loop.
    for (auto &probe : probes) answers.push_back(co_await std::move(probe));

    QList<VideoFormat> formats;
    // Going through kept in order preserves the sorting, so the result needs no second sort.
    for (Candidate &c : kept)
        if (answers[std::size_t(probeOf.value(*c.format.url))]) formats.append(std::move(c.format));
    co_return formats;
}

} // namespace

Item ttItemOf(const QString &page) { return readItem(itemFrom(page)); }

// ---------------------------------------------------------------------------------------------
// Links

bool isShortLink(const QString &link) {
    // The hosts are looked for anywhere in the link text, so a link without a scheme is recognised
    // too.
    for (const QString &host : shortLinkHosts()) {
        if (link.contains(host)) return true;
    }
    return link.contains(domain() + QStringLiteral("/t/"));
}

bool isVideoLink(const QString &link) {
    // A path part must stand between the domain and the word: "/@name/video/123" fits,
    // "/video/123" directly after the domain does not. The end is left open, so a query may follow
    // the number.
    static const QRegularExpression form(QRegularExpression::escape(domain()) + QStringLiteral(R"re(/.*/(video|photo)/\d+)re"));
    return form.match(link).hasMatch();
}

// ---------------------------------------------------------------------------------------------
// Probes

QCoro::Task<bool> ttUrlIsRealVideo(FetchContext &ctx, QString url, std::optional<QString> cookieHeader) {
    try {
        if (!QUrl(url).isValid()) co_return false;
        // The range asks for the first 1024 bytes, enough for a server to show its status and
        // content type without sending the whole file.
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
        // The test excludes known wrong kinds and does not ask for "video/", so
        // "application/octet-stream" or an empty type passes.
        co_return !(type.startsWith(QLatin1String("image/")) || type.startsWith(QLatin1String("text/")) ||
                    type.contains(QLatin1String("json")));
    } catch (const std::exception &) {
        co_return false;
    }
}

bool ttLooksLikeVideo(const QString &url) {
    const QUrl parsed(url);
    const QString lower = url.toLower();
    // An address that does not parse gets an empty host, which contains none of the words and is
    // refused below.
    const QString host = parsed.isValid() ? parsed.host().toLower() : QString();
    bool known = false;
    for (const QString &word : mediaHostWords()) known = known || host.contains(word);
    if (!known) return false;
    const QString path = parsed.isValid() ? parsed.path().toLower() : lower;
    static const QRegularExpression image(QStringLiteral("\\.(jpe?g|png|webp|gif|heic|bmp|ico)\\z"));
    // Images are refused before the path is looked at, or a picture under "/play/" would be taken
    // for a video.
    if (image.match(path).hasMatch()) return false;
    if (path.endsWith(QLatin1String(".mp4")) || path.contains(QLatin1String("/play/")) ||
        path.contains(QLatin1String("/video/tos/")))
        return true;
    // The type is named in the query, which path() leaves out, so the whole address is searched.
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
        // The task returned is already running, so calling this early gives the hidden page its
        // time while the page request is still out.
        return VideoSniffer::instance().collectMatchingRequestUrls(QUrl(address), &ttLooksLikeVideo, kSniffLimit,
                                                                   std::nullopt, kSniffSettle, false);
    };

    // 1. The page (a short link first ends at its video page), with the hidden page started beside it.
    QString pageAddress = url;
    std::optional<QString> pageText;
    // Held as an optional because a short link's hidden page can start only once the redirect has
    // shown the real address.
    std::optional<QCoro::Task<QStringList>> sniff;
    if (shortLink) {
        std::optional<PageResponse> response;
        try {
            auto get = ctx.tryGet(url, pageHeaders(), kPageLimitSec);
            response = co_await std::move(get);
        } catch (const std::exception &) {
        }
        // Without an answer the video page of a short link is unknown, so there is nothing to give
        // the hidden page. A full link can go on without its page text.
        if (!response) throw AppError(S::errExtractionFailed() + suffix);
        pageText = response->text();
        pageAddress = response->url.toString();
        sniff.emplace(startSniff(pageAddress));
    } else {
        // Started before the page request is awaited, so that the fall-back has a head start if
        // the page yields nothing.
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

    // 3. Every address of the item, probed together: its renditions, its play address and its
    //    download address.
    auto probing = directFormats(ctx, item);
    QList<VideoFormat> formats = co_await std::move(probing);

    // 4. The hidden page's media requests, and its cookies for the page, tried for one format.
    if (formats.isEmpty()) {
        std::optional<VideoFormat> format;
        // Awaited only in this branch: when a direct format answered, the reader does not wait for
        // the collection to end.
        const QStringList sniffed = co_await std::move(*sniff);
        // The cookies are read once the collection has ended, and for the address a short link led
        // to, not for the short link itself.
        auto readCookie = VideoSniffer::instance().cookieHeaderFor(QUrl(pageAddress));
        const std::optional<QString> cookie = co_await std::move(readCookie);
        // The clean file first.
        {
            // The item's own addresses get a second chance here: they failed without cookies and
            // may answer with them.
            auto t = tryWithCookie(ctx, item, cookie, QStringLiteral("tt_play"), item.playAddr);
            format = co_await std::move(t);
        }
        if (!format) {
            auto t = tryWithCookie(ctx, item, cookie, QStringLiteral("tt_dl"), item.downloadAddr);
            format = co_await std::move(t);
        }
        // The collected addresses are tried one by one in their order, and the first that answers
        // ends the search.
        for (const QString &address : sniffed) {
            if (format) break;
            auto t = tryWithCookie(ctx, item, cookie, QStringLiteral("tt_webview"), address);
            format = co_await std::move(t);
        }
        if (format) formats.append(std::move(*format));
    }

    if (formats.isEmpty()) throw AppError(S::errExtractionFailed() + suffix);

    // When the item has no id, one is made from the link as it was given, not from the address it
    // led to.
    co_return VideoInfo::forSocialMedia(std::move(formats), item.id.value_or(fallbackId(url)), QStringLiteral("tiktok"),
                                        item.desc.value_or(QStringLiteral("TikTok Video")), item.duration, item.cover,
                                        item.uploader,
                                        item.playCount ? std::optional<QString>(fmtCount(*item.playCount))
                                                       : std::nullopt);
}

} // namespace zorbel::social
