#pragma once

// YoutubeKavrel: the YouTube client object. It owns one YoutubeHttpClient, shared by its stream
// controller, stream client and video client; close() closes that client for good (the host then
// builds a new object).

#include <memory>

#include "youtube_client/reverse_engineering/youtube_http_client.h"
#include "youtube_client/videos/video_client.h"

namespace zorbel {

class YoutubeKavrel {
public:
    // Uses the given client (a subclass may add the user's cookie), or creates one.
    explicit YoutubeKavrel(std::shared_ptr<YoutubeHttpClient> httpClient = nullptr);

    const std::shared_ptr<YoutubeHttpClient> &httpClient() const noexcept { return _httpClient; }
    VideoClient &videos() noexcept { return *_videos; }

    void close() { _httpClient->close(); }

private:
    std::shared_ptr<YoutubeHttpClient> _httpClient;
    std::shared_ptr<VideoClient> _videos;
};

} // namespace zorbel
