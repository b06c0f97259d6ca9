/*
 * Builds one set of engine objects for the whole program and hands out references to it.
 */
#include "services/runs/engine_parts.h"

#include "services/http/chunked_download_engine.h"
#include "services/cookie_store.h"
#include "services/http/direct_download_service.h"
#include "services/hls/hls_download_engine.h"
#include "services/youtube_service.h"

namespace zorbel {

const EngineParts &EngineParts::program() {
    // Order matters: `direct` is constructed from the two engines, so they come first, and statics
    // are destroyed in reverse, so they also outlive it.
    static ChunkedDownloadEngine segmented;
    static HlsDownloadEngine hls;
    static DirectDownloadService direct(segmented, hls);
    static const EngineParts parts{
        .direct = direct,
        .segmented = segmented,
        .hls = hls,
        .cookies = CookieStore::instance(),
        .youtube = YouTubeService::instance(),
    };
    return parts;
}

} // namespace zorbel
