/*
 * Reads Twitch recordings and clips through the site's GraphQL API. Both readers take an id from
 * the link, ask for an access token, and build media addresses that carry the token's value and
 * signature. A recording yields one HLS playlist address, with title and other details from a
 * second request that may fail; a clip gets its token, qualities and details from a single answer
 * and yields a format for each usable quality, tallest first.
 */
#include "services/social/twitch.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

#include "core/json.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/social/reader_settings.h"
#include "services/social/site_api.h"
#include "services/social/site_request.h"
#include "services/social/social_sites.h"

namespace zorbel::social {

namespace {

using namespace std::chrono_literals;

// Twitch's hosts besides its main domain: the GraphQL API, the clips host and the HLS playlist
// service.
constexpr char kGraphQlHost[] = "gql.twitch.tv";
// Only compared with a link's host; no request here goes to it.
constexpr char kClipsHost[] = "clips.twitch.tv";
constexpr char kPlaylistHost[] = "usher.ttvnw.net";

// The persisted query of a clip's access token and its qualities.
constexpr char kClipTokenQueryHash[] = "36b89d2507fce29e5ca551df756d27c1cfe079e2609642b4390aa4c35796eb11";

// The token field stands under @include(if: $isVod), so the request must send isVod as true or the
// answer comes back without a token.
constexpr char kVodTokenQuery[] =
    "query PlaybackAccessToken($vodID: ID!, $isVod: Boolean!, $playerType: String!) { "
    "videoPlaybackAccessToken(id: $vodID, params: {platform: \"web\", playerBackend: \"mediaplayer\", "
    "playerType: $playerType}) @include(if: $isVod) { value signature __typename } }";

QString graphQlUrl() { return QStringLiteral("https://%1/gql").arg(QLatin1String(kGraphQlHost)); }

QString escapedMainDomain() { return QRegularExpression::escape(QString::fromLatin1(sites::kTwitch)); }

const Json *memberObject(const Json &obj, const char *key) { return json::optObject(obj, key); }

// A token's value and signature when both are texts.
std::optional<std::pair<QString, QString>> tokenOf(const Json *token) {
    // Either part alone is useless, since the media addresses need both, so a token lacking one
    // counts as no token.
    if (!token || !token->is_object()) return std::nullopt;
    const auto value = token->find("value");
    const auto signature = token->find("signature");
    if (value == token->end() || signature == token->end() || !value->is_string() || !signature->is_string())
        return std::nullopt;
    return std::pair{fromStd(value->get<std::string>()), fromStd(signature->get<std::string>())};
}

} // namespace

// The id is put into the query text as it stands, so it must not contain a quote or a backslash.
// fetchTwitchVod passes only the digits its pattern captured.
QString twitchVodMetadataQuery(const QString &vodId) {
    return QStringLiteral("query{video(id:\"") + vodId +
           QStringLiteral("\"){title thumbnailURLs(width:640,height:360) owner{displayName} lengthSeconds}}");
}

QCoro::Task<VideoInfo> fetchTwitchVod(FetchContext &ctx, QString url) {
    // Only the digits are captured, so "/videos/123?t=1h" gives "123".
    static const QRegularExpression idPattern(escapedMainDomain() + QStringLiteral("/videos/(\\d+)"));
    const auto vodId = extract(url, idPattern);
    if (!vodId) throw AppError(S::errUnsupportedUrl());

    const HeaderMap headers = {{QStringLiteral("Client-Id"), ReaderSettings::twitchClientId()},
                               {QStringLiteral("Content-Type"), QStringLiteral("application/json")}};

    Json variables = Json::object();
    variables["isVod"] = true;
    // Sent as a text although it is all digits, because the query declares vodID as an ID.
    variables["vodID"] = toStd(*vodId);
    variables["playerType"] = "site";
    Json tokenBody = Json::object();
    tokenBody["operationName"] = "PlaybackAccessToken";
    tokenBody["variables"] = std::move(variables);
    tokenBody["query"] = kVodTokenQuery;
    PageRequest tokenRequest{QByteArrayLiteral("POST"), graphQlUrl(), headers, json::dump(tokenBody), 15s};
    auto requesting = requestPage(ctx, std::move(tokenRequest));
    const PageResponse tokenAnswer = co_await std::move(requesting);
    if (tokenAnswer.status != 200) throw AppError(S::errExtractionFailed());
    const Json tokenJson = decodeSiteJson(tokenAnswer.body, "the access token");
    const Json *data = memberObject(tokenJson, "data");
    const auto token = tokenOf(data ? memberObject(*data, "videoPlaybackAccessToken") : nullptr);
    // An answer with status 200 can still carry no token, and without one no playlist address can
    // be built.
    if (!token) throw AppError(S::errExtractionFailed());

    VideoFormat format;
    format.formatId = QStringLiteral("twitch_vod");
    format.ext = QStringLiteral("ts");
    format.vcodec = QStringLiteral("h264");
    format.acodec = QStringLiteral("aac");
    // The arguments are filled in by one call, so a "%22" from the encoded token is not taken for
    // a place marker, as it could be in a chain of single calls. The token's value needs
    // uriComponent because its own characters could otherwise end the parameter early.
    format.url = QStringLiteral("https://%1/vod/%2.m3u8?nauth=%3&nauthsig=%4&allow_source=true&player=twitchweb")
                     .arg(QLatin1String(kPlaylistHost), *vodId, uriComponent(token->first), token->second);

    // The details are a bonus: without them the format stands alone.
    std::optional<QString> title, thumbnail, uploader;
    std::optional<qint64> duration;
    Json metaBody = Json::object();
    metaBody["query"] = toStd(twitchVodMetadataQuery(*vodId));
    PageRequest metaRequest{QByteArrayLiteral("POST"), graphQlUrl(), headers, json::dump(metaBody), 12s};
    // This request gives none on failure where the token request throws, so a lost answer costs
    // only the details.
    auto asking = tryRequestPage(ctx, std::move(metaRequest));
    const auto metaAnswer = co_await std::move(asking);
    if (metaAnswer && metaAnswer->status == 200) {
        try {
            const Json meta = decodeSiteJson(metaAnswer->body, "the details");
            const Json *metaData = memberObject(meta, "data");
            const Json *video = metaData ? memberObject(*metaData, "video") : nullptr;
            if (video) {
                title = json::optString(*video, "title");
                // Only the first picture is used, and an empty list or a first entry that is not a
                // text leaves the thumbnail out.
                if (const Json *thumbs = json::optArray(*video, "thumbnailURLs"); thumbs && !thumbs->empty() &&
                                                                                 thumbs->front().is_string())
                    thumbnail = fromStd(thumbs->front().get<std::string>());
                duration = wholeNumber(*video, "lengthSeconds");
                if (const Json *owner = memberObject(*video, "owner")) uploader = json::optString(*owner, "displayName");
            }
        } catch (const std::exception &) {
            // The error may come after some fields were filled, so all four are cleared: the
            // details are taken whole or not at all.
            title.reset();
            thumbnail.reset();
            uploader.reset();
            duration.reset();
        }
    }

    co_return VideoInfo::forSocialMedia({format}, *vodId, QStringLiteral("twitch"),
                                        title.value_or(QStringLiteral("Twitch Video")), duration, thumbnail, uploader);
}

QCoro::Task<VideoInfo> fetchTwitchClip(FetchContext &ctx, QString url) {
    // Matches "/name/clip/Slug" and "/clip/Slug" behind the main domain. On the clips host the
    // slug stands directly after the host, which this pattern does not match, hence the second
    // attempt below.
    static const QRegularExpression slugPattern(escapedMainDomain() +
                                                QStringLiteral("/(?:\\w+/clip/|clip/)([A-Za-z0-9_-]+)"));
    static const QRegularExpression slugText(QStringLiteral("^[A-Za-z0-9_-]+\\z"));
    std::optional<QString> slug = extract(url, slugPattern);
    if (!slug) {
        const QUrl parsed(url);
        if (parsed.host().compare(QLatin1String(kClipsHost), Qt::CaseInsensitive) == 0) {
            // The path begins with a slash, so part 0 is empty and part 1 is the first name:
            // "/Slug/more" gives "Slug".
            const QString first = parsed.path().section(QLatin1Char('/'), 1, 1);
            // The whole part must fit, so an empty path or a name with other characters leaves the
            // slug unset and the link is refused.
            if (slugText.match(first).hasMatch()) slug = first;
        }
    }
    if (!slug) throw AppError(S::errUnsupportedUrl() + QStringLiteral(" (Twitch: Clips فقط)"));

    const HeaderMap headers = {{QStringLiteral("Client-ID"), ReaderSettings::twitchClientId()},
                               {QStringLiteral("User-Agent"), QString::fromLatin1(kDesktopChromeUserAgent)},
                               {QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
    Json variables = Json::object();
    variables["slug"] = toStd(*slug);
    Json persisted = Json::object();
    persisted["version"] = 1;
    // The hash stands in for the query text, so the operation carries only a name, variables and
    // this reference.
    persisted["sha256Hash"] = kClipTokenQueryHash;
    Json extensions = Json::object();
    extensions["persistedQuery"] = std::move(persisted);
    Json operation = Json::object();
    operation["operationName"] = "VideoAccessToken_Clip";
    operation["variables"] = std::move(variables);
    operation["extensions"] = std::move(extensions);
    // The operation is sent as a list of one, which is why the answer is expected to be a list and
    // its first entry is read.
    Json body = Json::array();
    body.push_back(std::move(operation));
    PageRequest request{QByteArrayLiteral("POST"), graphQlUrl(), headers, json::dump(body), 15s};
    auto requesting = requestPage(ctx, std::move(request));
    const PageResponse answer = co_await std::move(requesting);

    const Json root = decodeSiteJson(answer.body, "the clip answer");
    // front() must not be called on an empty list, so the shape is checked in this order before
    // the data is read.
    if (!root.is_array() || root.empty() || !root.front().is_object())
        throw JsonTypeError(QStringLiteral("the clip answer should be a list of objects, found %1")
                                .arg(QString::fromUtf8(root.type_name())));
    const Json *data = memberObject(root.front(), "data");
    const Json *clip = data ? memberObject(*data, "clip") : nullptr;
    if (!clip) throw AppError(S::errExtractionFailed());
    const auto token = tokenOf(memberObject(*clip, "playbackAccessToken"));
    const Json *qualities = json::optArray(*clip, "videoQualities");
    if (!token || !qualities || qualities->empty()) throw AppError(S::errExtractionFailed());

    // One token serves all qualities of the clip, so the query is built once. It begins with "?",
    // which takes for granted that a sourceURL has no query of its own.
    const QString signing = QStringLiteral("?sig=") + token->second + QStringLiteral("&token=") + uriComponent(token->first);
    QList<VideoFormat> formats;
    for (const Json &quality : *qualities) {
        // An entry that is not an object or has no address is skipped, and the clip fails only if
        // no entry is left.
        if (!quality.is_object()) continue;
        const auto source = json::optString(quality, "sourceURL");
        if (!source) continue;
        const auto name = json::optString(quality, "quality");
        VideoFormat format;
        format.formatId = QStringLiteral("twitch_") + name.value_or(QStringLiteral("q"));
        format.ext = QStringLiteral("mp4");
        if (name) {
            bool ok = false;
            // "720" and "720p" both give 720. A name that is not a number leaves the height unset,
            // but the format is still offered under that name.
            const qint64 height = QString(*name).remove(QLatin1Char('p')).toLongLong(&ok);
            if (ok) format.height = height;
        }
        format.vcodec = QStringLiteral("h264");
        format.acodec = QStringLiteral("aac");
        format.url = *source + signing;
        formats.append(std::move(format));
    }
    if (formats.isEmpty()) throw AppError(S::errExtractionFailed());
    // Formats without a height count as 0 and go last, and equal heights keep the site's order.
    std::stable_sort(formats.begin(), formats.end(), [](const VideoFormat &a, const VideoFormat &b) {
        return a.height.value_or(0) > b.height.value_or(0);
    });

    std::optional<QString> uploader;
    if (const Json *broadcaster = memberObject(*clip, "broadcaster")) uploader = json::optString(*broadcaster, "displayName");
    co_return VideoInfo::forSocialMedia(formats, *slug, QStringLiteral("twitch"),
                                        json::optString(*clip, "title").value_or(QStringLiteral("Twitch Clip")),
                                        wholeNumber(*clip, "durationSeconds"), json::optString(*clip, "thumbnailURL"),
                                        uploader);
}

} // namespace zorbel::social
