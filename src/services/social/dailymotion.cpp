#include "services/social/dailymotion.h"

#include <QDebug>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/social/site_api.h"
#include "services/social/social_sites.h"

namespace zorbel::social {

namespace {

// Dailymotion's hosts: the short-link domain, the public data API host and the main web host (the
// host table's domain under "www.").
const QString kShortDomain = QStringLiteral("dai.ly");
const QString kApiHost = QStringLiteral("api.dailymotion.com");
const QString kWebHost = QStringLiteral("www.") + QString::fromLatin1(sites::kDailymotion);

const QString kDesktopUa = QString::fromLatin1(kDesktopChromeUserAgent);

// The qualities the player offers as files, in the order they are listed ("380" is the player's name
// for its 360-line quality).
const char *const kQualities[] = {"1080", "720", "480", "380", "240", "144"};

QString homePage() { return QStringLiteral("https://") + kWebHost + QStringLiteral("/"); }
QString origin() { return QStringLiteral("https://") + kWebHost; }

std::optional<QString> videoId(const QString &url) {
    const QUrl parsed(url.trimmed());
    if (!parsed.isValid()) return std::nullopt;
    std::optional<QString> id;
    if (parsed.host().contains(kShortDomain)) {
        const QStringList segments = parsed.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (!segments.isEmpty()) id = segments.first();
    } else {
        static const QRegularExpression pattern(QStringLiteral("/video/([a-z0-9]+)"));
        id = extract(parsed.path(), pattern);
        if (!id) {
            const QUrlQuery query(parsed);
            if (query.hasQueryItem(QStringLiteral("video"))) id = query.queryItemValue(QStringLiteral("video"), QUrl::FullyDecoded);
        }
    }
    if (id && id->isEmpty()) return std::nullopt;
    return id;
}

// The id as one path segment: an id taken from a short link or a query cannot reach another path.
QString idSegment(const QString &id) { return QString::fromLatin1(QUrl::toPercentEncoding(id)); }

// The first entry's address of a quality list, when it has one.
std::optional<QString> firstAddress(const Json &qualities, const char *key) {
    const Json *list = json::optArray(qualities, key);
    if (!list || list->empty() || !list->front().is_object()) return std::nullopt;
    const auto url = list->front().find("url");
    if (url == list->front().end() || !url->is_string()) return std::nullopt;
    return QString::fromStdString(url->get<std::string>());
}

VideoFormat fileFormat(const char *key, const QString &url) {
    VideoFormat f;
    f.formatId = QStringLiteral("dm_") + QLatin1String(key);
    f.ext = QStringLiteral("mp4");
    f.height = QByteArray(key).toLongLong();
    f.vcodec = QStringLiteral("h264");
    f.acodec = QStringLiteral("aac");
    f.url = url;
    return f;
}

VideoFormat hlsFormat(const QString &url) {
    VideoFormat f;
    f.formatId = QStringLiteral("dm_auto");
    f.ext = QStringLiteral("ts");
    f.vcodec = QStringLiteral("h264");
    f.acodec = QStringLiteral("aac");
    f.formatNote = QStringLiteral("Auto (HLS)");
    f.url = url;
    f.refererHeader = homePage();
    return f;
}

// What the player's answer gives beside its files, for a video the data API did not describe.
struct PlayerFields {
    std::optional<QString> title;
    std::optional<qint64> duration;
    std::optional<QString> uploader;
};

// Reads the player's answer; a failure part-way keeps what was read before it. Its length and
// owner are read last, each on its own: one of another kind costs neither the files nor the other.
void readPlayer(const QByteArray &body, PlayerFields &fields, QList<VideoFormat> &formats) {
    Json player;
    try {
        player = decodeSiteJson(body, "the player metadata");
        if (!player.is_object()) throw JsonTypeError(QStringLiteral("the player metadata is not an object"));
        fields.title = json::optString(player, "title");
        const Json *qualities = json::optObject(player, "qualities");
        if (qualities) {
            for (const char *key : kQualities)
                if (const auto url = firstAddress(*qualities, key)) formats.append(fileFormat(key, *url));
            if (formats.isEmpty())
                if (const auto url = firstAddress(*qualities, "auto")) formats.append(hlsFormat(*url));
        }
    } catch (...) {
    }
    if (!player.is_object()) return;
    try {
        fields.duration = wholeNumber(player, "duration");
    } catch (...) {
    }
    try {
        if (const Json *owner = json::optObject(player, "owner")) fields.uploader = json::optString(*owner, "screenname");
    } catch (...) {
    }
}

} // namespace

QCoro::Task<VideoInfo> fetchDailymotion(FetchContext &ctx, QString url) {
    const auto id = videoId(url);
    if (!id) throw AppError(S::errUnsupportedUrl());

    PageRequest api;
    api.url = QStringLiteral("https://") + kApiHost + QStringLiteral("/video/") + idSegment(*id) +
              QStringLiteral("?fields=title,thumbnail_url,duration,owner.screenname,views_total");
    api.headers = {{QStringLiteral("User-Agent"), kDesktopUa}};
    api.limit = std::chrono::seconds(12);
    api.limitNamesAddress = false;
    Json meta = Json::object();
    try {
        auto asking = requestPage(ctx, api);
        const PageResponse answer = co_await std::move(asking);
        if (answer.status == 200) {
            Json decoded = decodeSiteJson(answer.body, "the data API answer");
            if (!decoded.is_object()) throw JsonTypeError(QStringLiteral("the data API answer is not an object"));
            meta = std::move(decoded);
        } else {
            qDebug().noquote() << QStringLiteral("Dailymotion API %1: %2").arg(answer.status).arg(answer.text());
        }
    } catch (...) {
        qDebug().noquote() << QStringLiteral("Dailymotion API unreachable: ") + failureText(std::current_exception());
    }

    PageRequest player;
    player.url = QStringLiteral("https://") + kWebHost + QStringLiteral("/player/metadata/video/") + idSegment(*id) +
                 QStringLiteral("?embedder=") + origin();
    player.headers = {{QStringLiteral("User-Agent"), kDesktopUa},
                      {QStringLiteral("Referer"), homePage()},
                      {QStringLiteral("Origin"), origin()}};
    player.limitNamesAddress = false;
    auto loading = requestPage(ctx, player);
    const PageResponse answer = co_await std::move(loading);

    PlayerFields played;
    QList<VideoFormat> formats;
    if (answer.status == 200) readPlayer(answer.body, played, formats);
    if (formats.isEmpty()) throw AppError(S::errExtractionFailed());

    // The data API's fields first; the player's where it has none (the data API refused).
    std::optional<QString> title = json::optString(meta, "title");
    if (!title) title = played.title;
    std::optional<qint64> duration = wholeNumber(meta, "duration");
    if (!duration) duration = played.duration;
    std::optional<QString> uploader = json::optString(meta, "owner.screenname");
    if (!uploader) uploader = played.uploader;
    std::optional<QString> views;
    if (const auto total = wholeNumber(meta, "views_total")) views = fmtCount(*total);
    co_return VideoInfo::forSocialMedia(std::move(formats), *id, QStringLiteral("dailymotion"),
                                        title.value_or(QStringLiteral("Dailymotion Video")), duration,
                                        json::optString(meta, "thumbnail_url"), uploader, views);
}

} // namespace zorbel::social
