#pragma once

// StreamClient.getManifest: the streams of a video across a list of client contexts. Each context
// is tried in turn inside retry() (its watch page, its player request, the checks of the answer,
// the streams of its format lists and of its DASH and HLS manifests, and a HEAD of the first
// stream); the streams of every context that succeeded are merged without duplicates (the first one
// found stays). When none succeeded, the last context's failure is passed on.

#include <QList>
#include <QString>

#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "youtube_client/reverse_engineering/youtube_http_client.h"
#include "youtube_client/videos/streams/stream_controller.h"
#include "youtube_client/videos/streams/stream_manifest.h"
#include "youtube_client/videos/video_id.h"
#include "youtube_client/videos/youtube_api_client.h"

namespace zorbel {

using YoutubeApiClients = QList<std::shared_ptr<YoutubeApiClient>>;

class StreamClient {
public:
    StreamClient(std::shared_ptr<YoutubeHttpClient> httpClient, std::shared_ptr<youtube::StreamController> controller);

    // A video id, or a text holding an id or a watch URL (an invalid one fails with ArgumentError
    // before any request).
    QCoro::Task<StreamManifest> getManifest(QString videoIdOrUrl, YoutubeApiClients contexts);
    QCoro::Task<StreamManifest> getManifest(VideoId videoId, YoutubeApiClients contexts);

    const std::shared_ptr<youtube::StreamController> &controller() const noexcept { return _controller; }

private:
    // The records of the providers, in their order (formats whose URL does not parse or whose
    // length is below 1 are skipped; a missing length is asked for with a HEAD request).
    static QCoro::Task<std::vector<StreamInfoPtr>> _parseStreamInfo(std::vector<std::shared_ptr<StreamInfoProvider>> providers,
                                                                     VideoId videoId, std::shared_ptr<YoutubeHttpClient> httpClient);
    static QCoro::Task<StreamManifest> _getManifest(std::shared_ptr<YoutubeHttpClient> httpClient,
                                                    std::shared_ptr<youtube::StreamController> controller, VideoId videoId,
                                                    YoutubeApiClients contexts);
    static QCoro::Task<std::vector<StreamInfoPtr>> _attempt(std::shared_ptr<YoutubeHttpClient> httpClient,
                                                            std::shared_ptr<youtube::StreamController> controller, VideoId videoId,
                                                            std::shared_ptr<YoutubeApiClient> context);
    static QCoro::Task<std::vector<StreamInfoPtr>> _streams(std::shared_ptr<YoutubeHttpClient> httpClient,
                                                            std::shared_ptr<youtube::StreamController> controller, VideoId videoId,
                                                            std::shared_ptr<YoutubeApiClient> context);

    std::shared_ptr<YoutubeHttpClient> _httpClient;
    std::shared_ptr<youtube::StreamController> _controller;
};

} // namespace zorbel
