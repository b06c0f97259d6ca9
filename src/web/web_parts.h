#pragma once

// What the web module (the web library built as a module of its own, zorbel-web.so) gives the
// program once it is loaded. The program does not link QtWebEngine: the module, and with it
// libQt6WebEngine*, is loaded on the first use of a web feature (app/web_module.h). Header only and
// free of QtWebEngine, so that the application library can include it.
//
// The module's one entry point is the C function kEntryName, of type Entry; it registers the
// in-app browser's QML types and returns the parts, which live until the process ends.

#include <functional>
#include <memory>

#include "services/hls/hls_page_fetcher.h"
#include "services/social/video_sniffer.h"

namespace zorbel::web {

class WebParts {
public:
    // Raised with any change of this class: a module built for another program refuses to start.
    static constexpr int kVersion = 1;
    static constexpr const char *kEntryName = "zorbel_web_parts";
    using Entry = WebParts *(*)(int version);

    virtual ~WebParts() = default;
    // A new in-page fetcher of the HLS engine.
    virtual std::unique_ptr<HlsPageFetcher> makePageFetcher() = 0;
    // The hidden-page sniffer of the site readers.
    virtual social::VideoSniffer &sniffer() = 0;
    // Empties the in-app browser's profile (cookies and cache), then calls finished.
    virtual void clearBrowserProfile(std::function<void()> finished) = 0;
};

} // namespace zorbel::web
