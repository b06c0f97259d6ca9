#include "web/web_engine.h"

#include "services/hls/hls_download_engine.h"
#include "services/runs/engine_parts.h"
#include "services/social/video_sniffer.h"
#include "web/browser_fetcher.h"
#include "web/in_app_browser.h"
#include "web/web_video_sniffer.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <QQuickWindow>

#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <unistd.h>

namespace zorbel::web {

void initialize() {
    // QtWebEngine refuses to start as root with its sandbox on. Turn it off for root only: a normal
    // user always keeps the sandbox.
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The OpenGL context that QtWebEngine shares with the windows: none where they draw in software
    // (the web engine then composites in software too, and asking for one would only fail).
    if (QQuickWindow::graphicsApi() != QSGRendererInterface::Software) QtWebEngineQuick::initialize();
    install();
}

void install() {
    EngineParts::program().hls.setFetcherFactory(
        []() -> std::unique_ptr<HlsPageFetcher> { return std::make_unique<BrowserFetcher>(); });
    social::VideoSniffer::install(std::make_shared<WebViewVideoSniffer>());
    registerQmlTypes();
}

void registerQmlTypes() {
    // The in-app browser's C++ side, in a QML module of its own: the program's module Zorbel is
    // closed to new types once its engine has loaded it, before the web module is.
    static const bool registered = [] {
        qmlRegisterSingletonType<InAppBrowser>("Zorbel.Web", 1, 0, "InAppBrowser", [](QQmlEngine *, QJSEngine *) -> QObject * {
            QJSEngine::setObjectOwnership(&InAppBrowser::instance(), QJSEngine::CppOwnership);
            return &InAppBrowser::instance();
        });
        qmlRegisterType<BrowserMessageSink>("Zorbel.Web", 1, 0, "BrowserMessageSink");
        return true;
    }();
    (void)registered;
}

} // namespace zorbel::web
