/*
 * Reads a video's details from the simple API and its addresses from the player configuration,
 * then joins the two into a VideoInfo. The details are optional: when that request brings nothing
 * usable, the configuration's own fields fill in. The configuration is required and is sought in
 * three places in turn: the player page's script, the "/config" address, and a hidden page that
 * runs the scripts. Each later place is tried only while config is still empty. MP4 renditions are
 * preferred, and the HLS playlist is used only when there are none.
 */
#include "services/social/vimeo.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/social/site_api.h"
#include "services/social/social_sites.h"
#include "services/social/video_sniffer.h"

namespace zorbel::social {

namespace {

// Vimeo's hosts: the bare main domain of the host table (home page, simple API) and the player host.
const QString kMainDomain = QString::fromLatin1(sites::kVimeo);
const QString kPlayerHost = QStringLiteral("player.vimeo.com");

const QString kDesktopUa = QString::fromLatin1(kDesktopChromeUserAgent);

QString homePage() { return QStringLiteral("https://") + kMainDomain + QStringLiteral("/"); }
QString playerRoot() { return QStringLiteral("https://") + kPlayerHost + QStringLiteral("/"); }
// The player page request and the hidden page load this address as it is, and the configuration
// request appends "/config" to it.
QString playerPage(const QString &id) { return QStringLiteral("https://") + kPlayerHost + QStringLiteral("/video/") + id; }

// Accepts ASCII digits only, whereas QChar::isDigit would also take those of other scripts. The
// empty text is refused, which lets videoId pass over the empty segment before a leading slash.
bool allDigits(const QString &s) {
    if (s.isEmpty()) return false;
    return std::all_of(s.begin(), s.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

// The last path segment made only of digits.
std::optional<QString> videoId(const QString &url) {
    const QUrl parsed(url.trimmed());
    if (!parsed.isValid()) return std::nullopt;
    std::optional<QString> id;
    // Each match overwrites the one before: "/channels/name/123" gives 123, "/123/abc" gives 123
    // and "/12/345" gives 345. Query and fragment are not part of the path and are not searched.
    for (const QString &segment : parsed.path(QUrl::FullyDecoded).split(QLatin1Char('/')))
        if (allDigits(segment)) id = segment;
    return id;
}

// The first element of the simple API's list, when it is an object; else an empty record.
Json metadataRecord(const std::optional<PageResponse> &answer) {
    // An empty object stands for every failure, so the caller can look up fields without a check
    // and finds each one absent.
    if (!answer || answer->status != 200) return Json::object();
    try {
        const auto decoded = tryDecodeSiteJson(answer->body);
        if (decoded && decoded->is_array() && !decoded->empty() && decoded->front().is_object()) return decoded->front();
    } catch (...) {
    }
    return Json::object();
}

// The configuration object the player page assigns in its own script.
std::optional<Json> configFromPage(const std::optional<PageResponse> &page) {
    if (!page || page->status != 200) return std::nullopt;
    // The lazy match grows until a closing brace is followed by "</script>", so the braces of
    // nested objects do not end it: in {"a":{"b":1}}</script> the first closing brace is followed
    // by another one, and the match goes on. The dot must match line breaks too, or a
    // configuration spread over several lines would be missed.
    static const QRegularExpression pattern(QStringLiteral(R"(window\.playerConfig\s*=\s*(\{.*?\})\s*</script>)"),
                                            QRegularExpression::DotMatchesEverythingOption);
    const auto text = extract(page->text(), pattern);
    if (!text) return std::nullopt;
    // Text that matched but is not valid JSON counts as no configuration, which sends the caller
    // on to the next source.
    try {
        auto decoded = tryDecodeSiteJson(text->toUtf8());
        if (decoded && decoded->is_object()) return decoded;
    } catch (...) {
    }
    return std::nullopt;
}

// The rendition's quality as the id shows it: a text as it is, anything else in its JSON form.
QString qualityText(const Json &rendition) {
    // A text "720p" stays as it is, a number 720 becomes "720", and an absent or null quality
    // becomes "null", so an id can be built in each case.
    const auto it = rendition.find("quality");
    if (it == rendition.end() || it->is_null()) return QStringLiteral("null");
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    return QString::fromUtf8(json::dump(*it));
}

// Gives one MP4 format for each rendition with an address, tallest first. An empty list, from a
// missing "progressive" list or from renditions without addresses, makes the caller turn to HLS.
QList<VideoFormat> progressiveFormats(const Json &config) {
    QList<VideoFormat> formats;
    const Json *files = objectAt(config, {"request", "files"});
    const Json *progressive = files ? json::optArray(*files, "progressive") : nullptr;
    if (!progressive) return formats;
    for (const Json &rendition : *progressive) {
        const auto url = json::optString(rendition, "url");
        if (!url) continue;
        VideoFormat f;
        f.formatId = QStringLiteral("vimeo_") + qualityText(rendition);
        f.ext = QStringLiteral("mp4");
        f.height = wholeNumber(rendition, "height");
        f.width = wholeNumber(rendition, "width");
        f.vcodec = QStringLiteral("h264");
        f.acodec = QStringLiteral("aac");
        f.fps = json::optDouble(rendition, "fps");
        f.url = *url;
        formats.append(std::move(f));
    }
    // A rendition without a height counts as 0 and goes last: 360, none, 1080 becomes 1080, 360,
    // none. Equal heights keep the site's order.
    std::stable_sort(formats.begin(), formats.end(),
                     [](const VideoFormat &a, const VideoFormat &b) { return a.height.value_or(0) > b.height.value_or(0); });
    return formats;
}

// Takes the named network's address if there is one, otherwise that of the first entry. Further
// entries are not tried, so a first entry without an address gives none.
std::optional<QString> hlsPlaylist(const Json &config) {
    const Json *cdns = objectAt(config, {"request", "files", "hls", "cdns"});
    if (!cdns) return std::nullopt;
    if (const Json *preferred = json::optObject(*cdns, "akfire_interconnect_quic"))
        if (auto url = json::optString(*preferred, "url")) return url;
    // Must come before begin() is read, because an empty object has no first entry.
    if (cdns->empty()) return std::nullopt;
    return json::optString(cdns->begin().value(), "url");
}

} // namespace

QCoro::Task<VideoInfo> fetchVimeo(FetchContext &ctx, QString url) {
    const auto id = videoId(url);
    if (!id) throw AppError(S::errUnsupportedUrl());

    PageRequest api;
    api.url = QStringLiteral("https://") + kMainDomain + QStringLiteral("/api/v2/video/") + *id + QStringLiteral(".json");
    api.headers = {{QStringLiteral("User-Agent"), kDesktopUa}};
    api.limit = std::chrono::seconds(12);
    // This request only enriches the result: no answer, or an answer other than 200, becomes an
    // empty record and the fetch goes on.
    auto asking = tryRequestPage(ctx, api);
    const std::optional<PageResponse> metaAnswer = co_await std::move(asking);
    const Json meta = metadataRecord(metaAnswer);

    const HeaderMap playerHeaders = {{QStringLiteral("User-Agent"), kDesktopUa}, {QStringLiteral("Referer"), homePage()}};
    PageRequest page;
    page.url = playerPage(*id);
    page.headers = playerHeaders;
    auto loadingPage = tryRequestPage(ctx, page);
    const std::optional<PageResponse> pageAnswer = co_await std::move(loadingPage);
    std::optional<Json> config = configFromPage(pageAnswer);

    // Unlike the page request, this step can end the whole fetch: a 200 answer that is not an
    // object throws. Another status leaves config empty and lets the hidden page have its turn.
    if (!config) {
        PageRequest endpoint;
        endpoint.url = playerPage(*id) + QStringLiteral("/config");
        endpoint.headers = playerHeaders;
        endpoint.limitNamesAddress = false;
        auto loadingConfig = requestPage(ctx, endpoint);
        const PageResponse answer = co_await std::move(loadingConfig);
        if (answer.status == 200) {
            Json decoded = decodeSiteJson(answer.body, "the player configuration");
            if (!decoded.is_object()) throw JsonTypeError(QStringLiteral("the player configuration is not an object"));
            config = std::move(decoded);
        }
    }

    if (!config) {
        // window.playerConfig is a value of the page's own scripts: read in the page's world.
        auto reading = VideoSniffer::instance().readPageOwnValue(QUrl(playerPage(*id)),
                                                                 QStringLiteral("JSON.stringify(window.playerConfig)"));
        // With no sniffer installed this gives none at once, and config stays empty.
        const std::optional<QString> text = co_await std::move(reading);
        if (text) {
            try {
                auto decoded = tryDecodeSiteJson(text->toUtf8());
                if (decoded && decoded->is_object()) config = std::move(decoded);
            } catch (...) {
            }
        }
    }

    if (!config)
        throw AppError(S::errExtractionFailed() + QStringLiteral(" (Vimeo) — الفيديو محمي أو مقيّد"));

    QList<VideoFormat> formats = progressiveFormats(*config);
    // The playlist becomes a single format, since its own qualities are not listed here. It
    // carries the player host as referer, which the MP4 formats do not.
    if (formats.isEmpty()) {
        if (const auto playlist = hlsPlaylist(*config)) {
            VideoFormat f;
            f.formatId = QStringLiteral("vimeo_hls");
            f.ext = QStringLiteral("ts");
            f.vcodec = QStringLiteral("h264");
            f.acodec = QStringLiteral("aac");
            f.formatNote = QStringLiteral("Auto (HLS)");
            f.url = *playlist;
            f.refererHeader = playerRoot();
            formats.append(std::move(f));
        }
    }
    if (formats.isEmpty()) throw AppError(S::errExtractionFailed());

    // The configuration's own fields are read only where the metadata lacks one.
    const Json &cfg = *config;
    // Each field falls back by itself, so a title from the metadata can stand beside a duration
    // from the configuration. A field absent in both stays empty, except the title, which gets a
    // fixed text.
    std::optional<QString> title = json::optString(meta, "title");
    if (!title) {
        if (const Json *video = objectAt(cfg, {"video"})) title = json::optString(*video, "title");
    }
    std::optional<QString> thumbnail = json::optString(meta, "thumbnail_large");
    if (!thumbnail) {
        if (const Json *thumbs = objectAt(cfg, {"video", "thumbs"})) thumbnail = json::optString(*thumbs, "base");
    }
    std::optional<qint64> duration = wholeNumber(meta, "duration");
    if (!duration) {
        if (const Json *video = objectAt(cfg, {"video"})) duration = wholeNumber(*video, "duration");
    }
    std::optional<QString> uploader = json::optString(meta, "user_name");
    if (!uploader) {
        if (const Json *owner = objectAt(cfg, {"video", "owner"})) uploader = json::optString(*owner, "name");
    }
    // The play count comes from the metadata alone; without that record the views stay empty.
    std::optional<QString> views;
    if (const auto plays = wholeNumber(meta, "stats_number_of_plays")) views = fmtCount(*plays);

    co_return VideoInfo::forSocialMedia(std::move(formats), *id, QStringLiteral("vimeo"),
                                        title.value_or(QStringLiteral("Vimeo Video")), duration, thumbnail, uploader,
                                        views);
}

} // namespace zorbel::social
