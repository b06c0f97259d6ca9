#pragma once

// The player request (from VideoController) plus the two manifest fetches of the stream manifest
// retrieval. In zorbel::youtube, see video_controller.h.

#include <QString>

#include <qcoro/qcorotask.h>

#include "youtube_client/reverse_engineering/dash_manifest.h"
#include "youtube_client/reverse_engineering/hls_manifest.h"
#include "youtube_client/videos/video_controller.h"

namespace zorbel::youtube {

class StreamController : public VideoController {
public:
    using VideoController::VideoController;

    // GET with validation, the text read as a DASH manifest.
    QCoro::Task<DashManifest> getDashManifest(QString url);
    // GET with validation, the text read as an HLS master playlist.
    QCoro::Task<HlsManifest> getHlsManifest(QString url);

private:
    static QCoro::Task<DashManifest> _getDashManifest(std::shared_ptr<YoutubeHttpClient> httpClient, QString url);
    static QCoro::Task<HlsManifest> _getHlsManifest(std::shared_ptr<YoutubeHttpClient> httpClient, QString url);
};

} // namespace zorbel::youtube
