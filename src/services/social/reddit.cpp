#include "services/social/reddit.h"

#include "l10n/strings.h"
#include "models/app_error.h"
#include "services/social/site_api.h"

namespace zorbel::social {

namespace {

// Reddit's short-link domain (its links are followed to the post first).
const QString kShortDomain = QStringLiteral("redd.it");

const QString kResolveUa = QStringLiteral("AndroidApp/1.0");
const QString kJsonUa = QStringLiteral("AndroidApp/1.0 (by Zorbel)");

// The lower renditions a hosted video also has, in the order they are listed.
const int kLadder[] = {1080, 720, 480, 360, 240};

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
    const Json &first = listing.front();
    const Json *children = nullptr;
    if (const Json *data = objectAt(first, {"data"})) children = json::optArray(*data, "children");
    if (!children || children->empty()) throw JsonTypeError(QStringLiteral("the answer holds no post"));
    const Json *post = objectAt(children->front(), {"data"});
    if (!post) throw JsonTypeError(QStringLiteral("the answer's post has no data"));
    return *post;
}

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
    QString address = json::optString(post, "url").value_or(QString());
    if (!address.contains(QLatin1String(".mp4")) && !address.contains(QLatin1String(".gif")) &&
        !address.contains(QLatin1String(".gifv")))
        throw AppError(S::errUnsupportedUrl());
    if (address.endsWith(QLatin1String(".gifv"))) address.replace(QLatin1String(".gifv"), QLatin1String(".mp4"));
    const qsizetype dot = address.lastIndexOf(QLatin1Char('.'));
    QString ext = address.mid(dot + 1);
    const qsizetype query = ext.indexOf(QLatin1Char('?'));
    if (query >= 0) ext.truncate(query);
    VideoFormat f = baseFormat(QStringLiteral("reddit_direct"));
    f.ext = safeExtension(ext);
    f.url = address;
    return VideoInfo::forSocialMedia({f}, json::optString(post, "id").value_or(fallbackId(link)), QStringLiteral("reddit"),
                                     json::optString(post, "title").value_or(QStringLiteral("Reddit Post")), std::nullopt,
                                     validThumb(json::optString(post, "thumbnail")));
}

VideoInfo hostedVideo(const Json &post, const Json &video, const QString &link) {
    const auto fallback = json::optString(video, "fallback_url");
    if (!fallback) throw AppError(S::errExtractionFailed());
    const auto height = wholeNumber(video, "height");
    QList<VideoFormat> formats;
    VideoFormat best = baseFormat(QStringLiteral("reddit_best"));
    best.height = height;
    best.width = wholeNumber(video, "width");
    best.formatNote = QStringLiteral("Best");
    best.url = *fallback;
    formats.append(best);
    const qsizetype dash = fallback->indexOf(QLatin1String("/DASH_"));
    const QString base = dash >= 0 ? fallback->left(dash) : *fallback;
    for (int step : kLadder) {
        if (height && *height == step) continue;
        VideoFormat f = baseFormat(QStringLiteral("reddit_%1").arg(step));
        f.height = step;
        f.url = base + QStringLiteral("/DASH_%1.mp4?source=fallback").arg(step);
        formats.append(std::move(f));
    }
    std::optional<QString> uploader;
    if (const auto author = json::optString(post, "author")) uploader = QStringLiteral("u/") + *author;
    return VideoInfo::forSocialMedia(std::move(formats), json::optString(post, "id").value_or(fallbackId(link)),
                                     QStringLiteral("reddit"),
                                     json::optString(post, "title").value_or(QStringLiteral("Reddit Video")),
                                     wholeNumber(video, "duration"), validThumb(json::optString(post, "thumbnail")),
                                     uploader);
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
    if (!decoded || !decoded->is_array() || decoded->empty()) throw AppError(S::errExtractionFailed());

    const Json &post = postOf(*decoded);
    if (const Json *video = redditVideo(post)) co_return hostedVideo(post, *video, url);
    co_return directFile(post, url);
}

} // namespace zorbel::social
