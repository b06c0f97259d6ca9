#include "services/social/bilibili.h"

#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <utility>

#include "core/json.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "media/flv_joiner.h"
#include "services/social/site_api.h"
#include "services/social/site_request.h"

namespace zorbel::social {

namespace {

using namespace std::chrono_literals;

// Bilibili's hosts: the short-link domain, the API host and the main web host.
constexpr char kShortLinkDomain[] = "b23.tv";
constexpr char kApiHost[] = "api.bilibili.com";
constexpr char kWebHost[] = "www.bilibili.com";

HeaderMap browserHeaders(std::optional<QString> referer = std::nullopt) {
    HeaderMap headers = {{QStringLiteral("User-Agent"), QString::fromLatin1(kDesktopChromeUserAgent)}};
    if (referer) headers.append({QStringLiteral("Referer"), *referer});
    return headers;
}

// The site's media hosts want the video page as Referer, for every stream they serve.
QString videoPage(const QString &bvid) {
    return QStringLiteral("https://%1/video/%2").arg(QLatin1String(kWebHost), uriComponent(bvid));
}

// The first address of a stream entry: "baseUrl", else "base_url".
std::optional<QString> entryUrl(const Json &entry) {
    if (auto url = json::optString(entry, "baseUrl"); url && !url->isEmpty()) return url;
    if (auto url = json::optString(entry, "base_url"); url && !url->isEmpty()) return url;
    return std::nullopt;
}

// The codec family of a stream entry, for its format id and its rank among entries of one height:
// AVC first, as every player plays it; then HEVC and AV1.
std::pair<QString, int> family(const std::optional<QString> &codecs) {
    const QString c = codecs.value_or(QStringLiteral("avc1")).section(QLatin1Char('.'), 0, 0).toLower();
    if (c == QLatin1String("avc1") || c == QLatin1String("avc3")) return {QStringLiteral("avc"), 0};
    if (c == QLatin1String("hev1") || c == QLatin1String("hvc1")) return {QStringLiteral("hevc"), 1};
    if (c == QLatin1String("av01")) return {QStringLiteral("av1"), 2};
    return {safeExtension(c, QStringLiteral("video")), 3};
}

// The site's quality numbers of high-dynamic-range pictures: HDR (125) and Dolby Vision (126).
constexpr qint64 kHdrQuality = 125;
constexpr qint64 kDolbyVisionQuality = 126;

// The note of a high-dynamic-range entry (the names read the same in every language), else none.
std::optional<QString> dynamicRangeNote(qint64 quality, const std::optional<QString> &codecs) {
    const QString c = codecs.value_or(QString()).section(QLatin1Char('.'), 0, 0).toLower();
    if (quality == kDolbyVisionQuality || c == QLatin1String("dvh1") || c == QLatin1String("dvhe"))
        return QStringLiteral("Dolby Vision");
    if (quality == kHdrQuality) return QStringLiteral("HDR");
    return std::nullopt;
}

// The formats of a DASH answer: one for each video entry with an address, tallest first and, of one
// height, standard range before HDR (which most screens and players show washed out), AVC before
// HEVC and AV1, then the site's higher quality number first; each joined with the best sound (the
// audio entry of the highest bandwidth). HDR entries stay listed, with their note.
QList<VideoFormat> dashFormats(const Json &dash, const QString &bvid) {
    std::optional<QString> soundUrl, soundCodecs;
    qint64 soundBandwidth = -1;
    if (const Json *audio = json::optArray(dash, "audio")) {
        for (const Json &entry : *audio) {
            if (!entry.is_object()) continue;
            const auto url = entryUrl(entry);
            const qint64 bandwidth = wholeNumber(entry, "bandwidth").value_or(0);
            if (!url || bandwidth <= soundBandwidth) continue;
            soundUrl = url;
            soundCodecs = json::optString(entry, "codecs");
            soundBandwidth = bandwidth;
        }
    }

    struct Entry {
        VideoFormat format;
        qint64 quality, bandwidth;
        int rank;
        bool hdr;
    };
    QList<Entry> entries;
    const QString referer = videoPage(bvid);
    if (const Json *video = json::optArray(dash, "video")) {
        for (const Json &entry : *video) {
            if (!entry.is_object()) continue;
            const auto url = entryUrl(entry);
            if (!url) continue;
            const auto codecs = json::optString(entry, "codecs");
            const auto [name, rank] = family(codecs);
            const qint64 quality = wholeNumber(entry, "id").value_or(0);
            VideoFormat f;
            f.formatId = QStringLiteral("bili_%1_%2").arg(quality).arg(name);
            f.ext = QStringLiteral("mp4");
            f.height = wholeNumber(entry, "height");
            f.width = wholeNumber(entry, "width");
            f.vcodec = codecs.value_or(QStringLiteral("avc"));
            f.acodec = soundUrl ? soundCodecs.value_or(QStringLiteral("aac")) : QStringLiteral("none");
            f.url = url;
            f.audioUrl = soundUrl;
            f.refererHeader = referer;
            f.formatNote = dynamicRangeNote(quality, codecs);
            const bool hdr = f.formatNote.has_value();
            entries.append({std::move(f), quality, wholeNumber(entry, "bandwidth").value_or(0), rank, hdr});
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        const qint64 ha = a.format.height.value_or(0), hb = b.format.height.value_or(0);
        if (ha != hb) return ha > hb;
        if (a.hdr != b.hdr) return !a.hdr;
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.quality != b.quality) return a.quality > b.quality;
        return a.bandwidth > b.bandwidth;
    });
    QList<VideoFormat> formats;
    QSet<QString> ids;
    for (Entry &e : entries)
        if (!ids.contains(e.format.formatId)) {
            ids.insert(e.format.formatId);
            formats.append(std::move(e.format));
        }
    return formats;
}

// What the player answer offers: its formats, or none; `inParts` when its one progressive stream
// comes as several files in a row that cannot be joined, which are never offered as if the first
// were the whole video.
struct PlayAnswer {
    std::optional<QList<VideoFormat>> formats;
    bool inParts = false;
};

// The formats of the player answer: its DASH streams joined, else its progressive stream (FLV, or
// MP4 where its address says so); none for any failure of the player request.
QCoro::Task<PlayAnswer> playFormats(FetchContext &ctx, QString bvid, qint64 cid) {
    PageRequest request{QByteArrayLiteral("GET"),
                        QStringLiteral("https://%1/x/player/wbi/playurl?bvid=%2&cid=%3&qn=80&type=&otype=json&fnver=0&fnval=4048&fourk=1")
                            .arg(QLatin1String(kApiHost), uriComponent(bvid), QString::number(cid)),
                        browserHeaders(videoPage(bvid)),
                        {},
                        15s};
    auto asking = tryRequestPage(ctx, std::move(request));
    const auto answer = co_await std::move(asking);
    if (!answer || answer->status != 200) co_return PlayAnswer{};
    try {
        const Json root = decodeSiteJson(answer->body, "the player answer");
        if (!root.is_object() || json::optInt(root, "code") != 0) co_return PlayAnswer{};
        const Json *data = json::optObject(root, "data");
        if (!data) co_return PlayAnswer{};
        if (const Json *dash = json::optObject(*data, "dash")) {
            QList<VideoFormat> formats = dashFormats(*dash, bvid);
            if (!formats.isEmpty()) co_return PlayAnswer{std::move(formats), false};
        }
        const Json *durl = json::optArray(*data, "durl");
        if (!durl || durl->empty() || !durl->front().is_object()) co_return PlayAnswer{};
        const auto url = json::optString(durl->front(), "url");
        if (!url) co_return PlayAnswer{};
        // Each entry is one piece of the video (a few minutes each for a long one), in order: all
        // of them are fetched and joined. Pieces that cannot be (MP4 pieces, one without its
        // address, more than the joiner takes) are refused: the first alone would be saved as if
        // it were all of it.
        QStringList parts;
        bool mp4 = false;
        if (durl->size() > std::size_t(FlvJoiner::kMaxParts)) co_return PlayAnswer{std::nullopt, true};
        for (const Json &entry : *durl) {
            const auto part = entry.is_object() ? json::optString(entry, "url") : std::nullopt;
            if (!part || part->isEmpty()) co_return PlayAnswer{std::nullopt, true};
            mp4 = mp4 || QUrl(*part).path().endsWith(QLatin1String(".mp4"), Qt::CaseInsensitive);
            parts << *part;
        }
        if (parts.size() > 1 && mp4) co_return PlayAnswer{std::nullopt, true};
        VideoFormat format;
        format.formatId = QStringLiteral("bili_main");
        format.ext = mp4 ? QStringLiteral("mp4") : QStringLiteral("flv");
        format.vcodec = QStringLiteral("avc");
        format.acodec = QStringLiteral("aac");
        format.url = *url;
        if (parts.size() > 1) format.partUrls = parts;
        format.refererHeader = videoPage(bvid);
        co_return PlayAnswer{QList<VideoFormat>{format}, false};
    } catch (const std::exception &) {
        co_return PlayAnswer{};
    }
}

} // namespace

QCoro::Task<VideoInfo> fetchBilibili(FetchContext &ctx, QString url) {
    QString page = url;
    if (url.contains(QLatin1String(kShortLinkDomain))) {
        PageRequest resolve{QByteArrayLiteral("GET"), url, browserHeaders(), {}, 10s};
        auto resolving = tryRequestPage(ctx, std::move(resolve));
        const auto landed = co_await std::move(resolving);
        if (landed && landed->url.isValid()) page = landed->url.toString();
    }

    static const QRegularExpression bvPattern(QStringLiteral("/(BV[a-zA-Z0-9]+)"));
    static const QRegularExpression avPattern(QStringLiteral("/av(\\d+)"));
    std::optional<QString> bvid = extract(page, bvPattern);
    const std::optional<QString> avid = extract(page, avPattern);
    if (!bvid && !avid) throw AppError(S::errUnsupportedUrl());

    const QString query = bvid ? QStringLiteral("bvid=") + *bvid : QStringLiteral("aid=") + *avid;
    PageRequest view{QByteArrayLiteral("GET"), QStringLiteral("https://%1/x/web-interface/view?%2").arg(QLatin1String(kApiHost), query),
                     browserHeaders(QStringLiteral("https://%1").arg(QLatin1String(kWebHost))), {}, 15s};
    auto viewing = requestPage(ctx, std::move(view));
    const PageResponse viewAnswer = co_await std::move(viewing);

    Json viewJson;
    const Json *record = nullptr; // within viewJson
    if (viewAnswer.status == 200) {
        viewJson = decodeSiteJson(viewAnswer.body, "the view answer");
        if (viewJson.is_object() && json::optInt(viewJson, "code") == 0) record = json::optObject(viewJson, "data");
    }

    std::optional<QList<VideoFormat>> formats;
    if (record) {
        if (const auto own = json::optString(*record, "bvid")) bvid = own;
        const auto cid = wholeNumber(*record, "cid");
        if (cid && bvid) {
            auto playing = playFormats(ctx, *bvid, *cid);
            PlayAnswer played = co_await std::move(playing);
            // The page's tags would offer a preview at best: the user is told why there is nothing.
            if (played.inParts) throw AppError(S::errVideoInParts() + QStringLiteral(" (Bilibili)"));
            formats = std::move(played.formats);
        }
    }

    if (!formats) {
        auto reading = fetchViaOpenGraph(ctx, page, QStringLiteral("bilibili"));
        co_return co_await std::move(reading);
    }

    std::optional<QString> uploader, views;
    if (const Json *owner = json::optObject(*record, "owner")) uploader = json::optString(*owner, "name");
    if (const Json *stat = json::optObject(*record, "stat"))
        if (const auto count = wholeNumber(*stat, "view")) views = fmtCount(*count);
    co_return VideoInfo::forSocialMedia(std::move(*formats), *bvid, QStringLiteral("bilibili"),
                                        json::optString(*record, "title").value_or(QStringLiteral("Bilibili Video")),
                                        wholeNumber(*record, "duration"), json::optString(*record, "pic"), uploader, views);
}

} // namespace zorbel::social
