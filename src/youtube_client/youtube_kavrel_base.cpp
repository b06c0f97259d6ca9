#include "youtube_client/youtube_kavrel_base.h"

namespace zorbel {

YoutubeKavrel::YoutubeKavrel(std::shared_ptr<YoutubeHttpClient> httpClient)
    : _httpClient(httpClient ? std::move(httpClient) : std::make_shared<YoutubeHttpClient>()) {
    auto controller = std::make_shared<youtube::StreamController>(_httpClient);
    auto streams = std::make_shared<StreamClient>(_httpClient, controller);
    _videos = std::make_shared<VideoClient>(_httpClient, streams);
}

} // namespace zorbel
