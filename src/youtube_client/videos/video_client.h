#pragma once

// VideoClient.get: a video's details from its watch page (the embedded player response and
// initial data). Its stream client gives the video's streams.

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "youtube_client/reverse_engineering/youtube_http_client.h"
#include "youtube_client/videos/streams/stream_client.h"
#include "youtube_client/videos/video.h"

namespace zorbel {

class VideoClient {
public:
    VideoClient(std::shared_ptr<YoutubeHttpClient> httpClient, std::shared_ptr<StreamClient> streamsClient);

    // An id or any URL form VideoId reads; an invalid one fails with ArgumentError
    // ("Invalid YouTube video ID or URL").
    QCoro::Task<Video> get(QString idOrUrl);
    QCoro::Task<Video> get(VideoId videoId);

    const std::shared_ptr<StreamClient> &streamsClient() const noexcept { return _streamsClient; }

private:
    static QCoro::Task<Video> _getVideoFromWatchPage(std::shared_ptr<YoutubeHttpClient> httpClient, VideoId videoId);

    std::shared_ptr<YoutubeHttpClient> _httpClient;
    std::shared_ptr<StreamClient> _streamsClient;
};

} // namespace zorbel
