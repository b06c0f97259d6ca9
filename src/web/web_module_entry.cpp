// The entry point of the web module (web/web_parts.h).

#include "web/browser_fetcher.h"
#include "web/in_app_browser.h"
#include "web/web_engine.h"
#include "web/web_parts.h"
#include "web/web_video_sniffer.h"

#include <QtGlobal>

namespace zorbel::web {
namespace {

class ModuleParts final : public WebParts {
public:
    std::unique_ptr<HlsPageFetcher> makePageFetcher() override { return std::make_unique<BrowserFetcher>(); }
    social::VideoSniffer &sniffer() override { return _sniffer; }
    void clearBrowserProfile(std::function<void()> finished) override {
        InAppBrowser::instance().clearProfile(std::move(finished));
    }

private:
    WebViewVideoSniffer _sniffer;
};

} // namespace
} // namespace zorbel::web

extern "C" Q_DECL_EXPORT zorbel::web::WebParts *zorbel_web_parts(int version) {
    using namespace zorbel::web;
    if (version != WebParts::kVersion) return nullptr;
    registerQmlTypes();
    // Never deleted: the module stays loaded until the process ends.
    static ModuleParts *parts = new ModuleParts;
    return parts;
}
