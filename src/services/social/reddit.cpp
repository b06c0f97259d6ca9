/*
 * Loads a post's JSON and turns it into formats. A short link is first followed to the post's
 * address, which jsonAddress changes into the JSON one. If the post has a hosted video, its fields
 * are copied out and three roads are tried in order: the DASH manifest, the HLS playlist, the
 * fallback file. A post without one must link a media file directly. Failures while reading the
 * manifest only lead to the next road, while a missing listing or post ends the read with an
 * error.
 */
#include "services/social/reddit.h"

#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/social/reddit_renditions.h"
#include "services/social/site_api.h"

namespace zorbel::social {

namespace {

// Reddit's short-link domain (its links are followed to the post first).
const QString kShortDomain = QStringLiteral("redd.it");

const QString kResolveUa = QStringLiteral("AndroidApp/1.0");
const QString kJsonUa = QStringLiteral("AndroidApp/1.0 (by Zorbel)");

QString jsonAddress(const QString &postAddress) {
    QString address = postAddress;
    const qsizetype query = address.indexOf(QLatin1Char('?'));
    if (query >= 0) address.truncate(query);
    while (!address.isEmpty() && address.back().isSpace()) address.chop(1);
    if (address.endsWith(QLatin1Char('/'))) address.chop(1);
    return address + QStringLiteral(".json?raw_json=1");
}

// The post: the first child of the first listing.
const Json &postOf(const Json &listing) {
    // The caller has checked that the listing is a non-empty array. The returned reference points
    // into it, so the JSON must outlive the post.
    const Json &first = listing.front();
    const Json *children = nullptr;
    if (const Json *data = objectAt(first, {"data"})) children = json::optArray(*data, "children");
    if (!children || children->empty()) throw JsonTypeError(QStringLiteral("the answer holds no post"));
    const Json *post = objectAt(children->front(), {"data"});
    if (!post) throw JsonTypeError(QStringLiteral("the answer's post has no data"));
    return *post;
}

// Null when neither place holds the object; the post is then treated as a link to a file.
const Json *redditVideo(const Json &post) {
    if (const Json *video = objectAt(post, {"secure_media", "reddit_video"})) return video;
    return objectAt(post, {"media", "reddit_video"});
}

VideoFormat baseFormat(QString id) {
    VideoFormat f;
    f.formatId = std::move(id);
    f.ext = QStringLiteral("mp4");
    f.vcodec = QStringLiteral("h264");
    f.acodec = QStringLiteral("aac");
    return f;
}

VideoInfo directFile(const Json &post, const QString &link) {
    // A missing address becomes an empty text, which fails the check below and is reported as
    // unsupported.
    QString address = json::optString(post, "url").value_or(QString());
    if (!address.contains(QLatin1String(".mp4")) && !address.contains(QLatin1String(".gif")) &&
        !address.contains(QLatin1String(".gifv")))
        throw AppError(S::errUnsupportedUrl());
    // "x.gifv" is rewritten to "x.mp4" before the extension is cut out, so the format gets "mp4".
    // The flag remembers the origin, because the new name no longer shows that there is no sound.
    const bool gifv = address.endsWith(QLatin1String(".gifv"));
    if (gifv) address.replace(QLatin1String(".gifv"), QLatin1String(".mp4"));
    const qsizetype dot = address.lastIndexOf(QLatin1Char('.'));
    QString ext = address.mid(dot + 1);
    // "a.mp4?b=1" first gives "mp4?b=1" and then "mp4".
    const qsizetype query = ext.indexOf(QLatin1Char('?'));
    if (query >= 0) ext.truncate(query);
    VideoFormat f = baseFormat(QStringLiteral("reddit_direct"));
    f.ext = safeExtension(ext);
    // A GIF (or its MP4 form) moves without sound.
    if (gifv || f.ext.compare(QLatin1String("gif"), Qt::CaseInsensitive) == 0)
        f.acodec = QStringLiteral("none");
    f.url = address;
    return VideoInfo::forSocialMedia({f}, json::optString(post, "id").value_or(fallbackId(link)), QStringLiteral("reddit"),
                                     json::optString(post, "title").value_or(QStringLiteral("Reddit Post")), std::nullopt,
                                     validThumb(json::optString(post, "thumbnail")));
}

// The post's own fields of a hosted video's preview.
struct PostFields {
    QString id;
    QString title;
    std::optional<QString> thumbnail;
    std::optional<qint64> duration;
    std::optional<QString> uploader;
};

PostFields postFields(const Json &post, const Json &video, const QString &link) {
    PostFields fields;
    fields.id = json::optString(post, "id").value_or(fallbackId(link));
    fields.title = json::optString(post, "title").value_or(QStringLiteral("Reddit Video"));
    fields.thumbnail = validThumb(json::optString(post, "thumbnail"));
    fields.duration = wholeNumber(video, "duration");
    if (const auto author = json::optString(post, "author")) fields.uploader = QStringLiteral("u/") + *author;
    return fields;
}

reddit::HostedVideo hostedVideo(const Json &video) {
    const auto fallback = json::optString(video, "fallback_url");
    // Required even when a manifest is named, as it is the last road and its file name can supply
    // a height the JSON lacks.
    if (!fallback) throw AppError(S::errExtractionFailed());
    reddit::HostedVideo hosted;
    hosted.fallbackUrl = *fallback;
    hosted.width = wholeNumber(video, "width");
    hosted.height = wholeNumber(video, "height");
    // Kept optional: absent means unknown, not silent. Only an explicit false, or a GIF, makes the
    // renditions drop the sound.
    hosted.hasAudio = json::optBool(video, "has_audio");
    hosted.isGif = json::optBool(video, "is_gif").value_or(false);
    hosted.dashUrl = json::optString(video, "dash_url");
    hosted.hlsUrl = json::optString(video, "hls_url");
    return hosted;
}

// The formats of the video's DASH manifest, or none when it cannot be had or read.
QCoro::Task<std::optional<QList<VideoFormat>>> manifestFormats(FetchContext &ctx, reddit::HostedVideo video) {
    if (!video.dashUrl || video.dashUrl->isEmpty()) co_return std::nullopt;
    PageRequest request;
    request.url = *video.dashUrl;
    request.headers = {{QStringLiteral("User-Agent"), kJsonUa}};
    request.limit = std::chrono::seconds(20);
    request.limitNamesAddress = false;
    std::optional<PageResponse> answer;
    try {
        auto asking = tryRequestPage(ctx, std::move(request));
        answer = co_await std::move(asking);
    } catch (const ZorbelError &) {
        co_return std::nullopt; // an address that is no URL
    }
    if (!answer || answer->status != 200) co_return std::nullopt;
    try {
        // The answer's own address is passed on as the base for relative addresses in the
        // manifest. The result is none as well when no picture in it fits the video's size.
        co_return reddit::fromManifest(answer->text(), answer->url.toString(QUrl::FullyEncoded), video);
    } catch (const ZorbelError &) {
        co_return std::nullopt;
    }
}

// The fields and the video are taken by value, so the coroutine owns them while it waits.
QCoro::Task<VideoInfo> hostedVideoInfo(FetchContext &ctx, PostFields fields, reddit::HostedVideo video) {
    auto reading = manifestFormats(ctx, video);
    std::optional<QList<VideoFormat>> formats = co_await std::move(reading);
    // The playlist is not requested here; it becomes a single format as it stands.
    if (!formats && video.hlsUrl && !video.hlsUrl->isEmpty()) formats = QList<VideoFormat>{reddit::fromHlsMaster(video)};
    // Gives at least one format, so the dereference below is sound. A 1280x720 video with the file
    // DASH_720.mp4 yields "reddit_best" and the steps 480, 360 and 240, all without audio.
    if (!formats) formats = reddit::fromFallback(video);
    co_return VideoInfo::forSocialMedia(std::move(*formats), fields.id, QStringLiteral("reddit"), fields.title,
                                        fields.duration, fields.thumbnail, fields.uploader);
}

} // namespace

QCoro::Task<VideoInfo> fetchReddit(FetchContext &ctx, QString url) {
    QString postAddress = url;
    if (url.contains(kShortDomain)) {
        PageRequest resolve;
        resolve.url = url;
        resolve.headers = {{QStringLiteral("User-Agent"), kResolveUa}};
        resolve.limit = std::chrono::seconds(10);
        auto resolving = tryRequestPage(ctx, resolve);
        const std::optional<PageResponse> resolved = co_await std::move(resolving);
        // Only the address reached matters, not the status. Without an answer the short link
        // itself is used for the JSON request.
        if (resolved) postAddress = resolved->url.toString();
    }

    PageRequest listing;
    listing.url = jsonAddress(postAddress);
    listing.headers = {{QStringLiteral("User-Agent"), kJsonUa}};
    listing.limit = std::chrono::seconds(20);
    listing.limitNamesAddress = false;
    auto loading = requestPage(ctx, listing);
    const PageResponse answer = co_await std::move(loading);

    std::optional<Json> decoded;
    if (answer.status == 200) decoded = tryDecodeSiteJson(answer.body);
    // Any status but 200 leaves the JSON undecoded and ends here too. The non-empty check is what
    // postOf relies on when it takes the first listing.
    if (!decoded || !decoded->is_array() || decoded->empty()) throw AppError(S::errExtractionFailed());

    const Json &post = postOf(*decoded);
    if (const Json *video = redditVideo(post)) {
        auto reading = hostedVideoInfo(ctx, postFields(post, *video, url), hostedVideo(*video));
        co_return co_await std::move(reading);
    }
    co_return directFile(post, url);
}

} // namespace zorbel::social
