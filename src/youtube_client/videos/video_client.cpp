/*
 * Fetches a video's watch page and builds the video record from it. Both public calls end in one
 * static coroutine, which waits for the page, reads most details from its player response and
 * fills gaps in the dates from the page's meta tags. Like and dislike counts and music data come
 * from the page itself.
 */
#include "youtube_client/videos/video_client.h"

#include "youtube_client/reverse_engineering/pages/watch_page.h"

namespace zorbel {

namespace {

// The parsed `content` of the first element matching the selector, or none.
std::optional<QDateTime> metaDate(const WatchPage &page, const QString &selector) {
    const HtmlElement meta = page.root().querySelector(selector);
    // A missing tag and a missing attribute both end as no date, so callers need no separate
    // checks.
    if (!meta) return std::nullopt;
    const std::optional<QString> content = meta.attribute(QStringLiteral("content"));
    if (!content) return std::nullopt;
    return parseDateTimeText(*content);
}

} // namespace

VideoClient::VideoClient(std::shared_ptr<YoutubeHttpClient> httpClient, std::shared_ptr<StreamClient> streamsClient)
    : _httpClient(std::move(httpClient)), _streamsClient(std::move(streamsClient)) {}

// This is a plain function and not a coroutine, so the text is parsed during the call: a bad id
// throws here, before there is a task to await.
QCoro::Task<Video> VideoClient::get(QString idOrUrl) { return _getVideoFromWatchPage(_httpClient, VideoId::fromString(idOrUrl)); }

QCoro::Task<Video> VideoClient::get(VideoId videoId) { return _getVideoFromWatchPage(_httpClient, std::move(videoId)); }

// Being static and taking its arguments by value, the coroutine keeps its own hold on the HTTP
// client and does not depend on the VideoClient surviving the wait.
QCoro::Task<Video> VideoClient::_getVideoFromWatchPage(std::shared_ptr<YoutubeHttpClient> httpClient, VideoId videoId) {
    auto fetching = WatchPage::get(httpClient, videoId.value());
    const std::shared_ptr<WatchPage> page = co_await std::move(fetching);
    const PlayerResponse &response = page->playerResponse();
    QString title = response.videoTitle();
    QString author = response.videoAuthor();
    ChannelId channelId(response.videoChannelId());
    const std::optional<QDateTime> playerUploadDate = response.videoUploadDate();
    std::optional<QDateTime> uploadDate = playerUploadDate ? playerUploadDate : metaDate(*page, QStringLiteral("meta[itemprop=uploadDate]"));
    // The raw text follows the player response alone. If only the meta tag has a date, uploadDate
    // is set and this is still "null".
    QString uploadDateRaw = playerUploadDate ? dateTimeText(*playerUploadDate) : QStringLiteral("null");
    std::optional<QDateTime> publishDate = response.videoPublishDate();
    if (!publishDate) publishDate = metaDate(*page, QStringLiteral("meta[itemprop=datePublished]"));
    QString description = response.videoDescription();
    const std::chrono::seconds duration = response.videoDuration();
    ThumbnailSet thumbnails(videoId.value());
    QStringList keywords = response.videoKeywords();
    const qint64 views = response.videoViewCount();
    const qint64 likes = page->videoLikeCount();
    const qint64 dislikes = page->videoDislikeCount();
    const bool isLive = response.isLive();
    // A page without music data gives an empty list, not an error.
    QList<MusicData> musicData = page->initialData().getMusicData().value_or(QList<MusicData>());
    // The id is moved only here, after the request and the thumbnails have used it. The page is
    // passed as a shared pointer, so it lives on with the video.
    co_return Video(std::move(videoId), std::move(title), std::move(author), std::move(channelId), std::move(uploadDate), std::move(uploadDateRaw),
                    std::move(publishDate), std::move(description), duration, std::move(thumbnails), std::move(keywords),
                    Engagement(views, likes, dislikes), isLive, std::move(musicData), page);
}

} // namespace zorbel
