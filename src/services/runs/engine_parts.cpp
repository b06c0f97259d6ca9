#include "services/runs/engine_parts.h"

#include "services/chunked_download_engine.h"
#include "services/cookie_store.h"
#include "services/direct_download_service.h"
#include "services/hls_download_engine.h"
#include "services/youtube_service.h"

namespace zorbel {

const EngineParts &EngineParts::program() {
    static DirectDownloadService direct(ChunkedDownloadEngine::instance(), HlsDownloadEngine::instance());
    static const EngineParts parts{
        .direct = direct,
        .segmented = ChunkedDownloadEngine::instance(),
        .hls = HlsDownloadEngine::instance(),
        .cookies = CookieStore::instance(),
        .youtube = YouTubeService::instance(),
    };
    return parts;
}

} // namespace zorbel
