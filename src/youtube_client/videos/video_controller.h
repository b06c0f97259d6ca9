#pragma once

// The player request of one client context, and the visitor id that the iOS context sends with it
// (fetched once per controller).
//
// The controller classes live in zorbel::youtube: zorbel::StreamController is the controller of
// our own event streams (core/stream.h).

#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "youtube_client/reverse_engineering/pages/watch_page.h"
#include "youtube_client/reverse_engineering/player/player_response.h"
#include "youtube_client/reverse_engineering/youtube_http_client.h"
#include "youtube_client/videos/video_id.h"
#include "youtube_client/videos/youtube_api_client.h"

namespace zorbel::youtube {

class VideoController : public std::enable_shared_from_this<VideoController> {
public:
    explicit VideoController(std::shared_ptr<YoutubeHttpClient> httpClient);
    virtual ~VideoController() = default;

    const std::shared_ptr<YoutubeHttpClient> &httpClient() const noexcept { return _httpClient; }
    const std::optional<QString> &visitorData() const noexcept { return _visitorData; }

    // POSTs the body of the context's payload with "videoId" (and the page's signature timestamp)
    // to the context's endpoint, with the headers of the client, the page and the context.
    QCoro::Task<PlayerResponse> getPlayerResponse(VideoId videoId, std::shared_ptr<YoutubeApiClient> context,
                                                  std::shared_ptr<WatchPage> watchPage = nullptr);

protected:
    static QCoro::Task<PlayerResponse> _getPlayerResponse(std::shared_ptr<VideoController> self, VideoId videoId,
                                                          std::shared_ptr<YoutubeApiClient> context, std::shared_ptr<WatchPage> watchPage);
    static QCoro::Task<QString> _extractVisitorData(std::shared_ptr<VideoController> self, std::optional<QString> userAgent);

    std::shared_ptr<YoutubeHttpClient> _httpClient;
    std::optional<QString> _visitorData;
};

} // namespace zorbel::youtube
