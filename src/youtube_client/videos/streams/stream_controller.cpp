/*
 * Downloads a DASH or HLS manifest as text and parses it once the text has arrived; a failed
 * request or parse reaches whoever awaits the task.
 */
#include "youtube_client/videos/streams/stream_controller.h"

namespace zorbel::youtube {

// Passing the client pointer to a static coroutine keeps it alive even if the controller is
// destroyed during the fetch.
QCoro::Task<DashManifest> StreamController::getDashManifest(QString url) { return _getDashManifest(_httpClient, std::move(url)); }
QCoro::Task<HlsManifest> StreamController::getHlsManifest(QString url) { return _getHlsManifest(_httpClient, std::move(url)); }

QCoro::Task<DashManifest> StreamController::_getDashManifest(std::shared_ptr<YoutubeHttpClient> httpClient, QString url) {
    auto fetching = httpClient->getString(url);
    const QString text = co_await std::move(fetching);
    co_return DashManifest::parse(text);
}

QCoro::Task<HlsManifest> StreamController::_getHlsManifest(std::shared_ptr<YoutubeHttpClient> httpClient, QString url) {
    auto fetching = httpClient->getString(url);
    const QString text = co_await std::move(fetching);
    co_return HlsManifest::parse(text);
}

} // namespace zorbel::youtube
