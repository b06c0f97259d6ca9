#pragma once

// The parts of the engine a download run drives, handed to the runs rather than reached through
// the program's objects: the direct download service (the front door of every transfer) with the
// two transfer engines it routes to, the cookie store whose headers a run sends, and the YouTube
// service that chooses a YouTube task's streams and holds its cookie. The program's are gathered
// once (program()); a test of the runs hands in its own (a fresh cookie store and YouTube
// service, the engines pointed at its local servers).

namespace zorbel {

class ChunkedDownloadEngine;
class CookieStore;
class DirectDownloadService;
class HlsDownloadEngine;
class YouTubeService;

struct EngineParts {
    DirectDownloadService &direct;
    ChunkedDownloadEngine &segmented;
    HlsDownloadEngine &hls;
    CookieStore &cookies;
    YouTubeService &youtube;

    // The program's parts, built on first use.
    static const EngineParts &program();
};

} // namespace zorbel
