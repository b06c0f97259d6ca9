#include "app/web_module.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QQuickWindow>
#include <QThread>

#include <unistd.h>

#include "app/browser_session_qml.h"
#include "l10n/strings.h"
#include "services/hls/hls_download_engine.h"
#include "services/runs/engine_parts.h"
#include "services/social/video_sniffer.h"
#include "web/web_parts.h"

namespace zorbel {
namespace {

struct ModuleState {
    web::WebParts *parts = nullptr;
    QString error;
    QStringList testCandidates;
};

ModuleState &state() {
    static ModuleState s;
    return s;
}

// The sniffer until the module is loaded, and the way to it after: each call loads the module
// and hands on to its sniffer; without the module it finds nothing, as a sniffer never fails
// towards its caller.
class DeferredSniffer final : public social::VideoSniffer {
public:
    QCoro::Task<std::optional<QString>> readPageValue(QUrl pageUrl, QString script, bool useStoredCookies,
                                                      bool allowAutoplay) override {
        social::VideoSniffer *sniffer = real();
        if (!sniffer) co_return std::nullopt;
        co_return co_await sniffer->readPageValue(std::move(pageUrl), std::move(script), useStoredCookies, allowAutoplay);
    }
    QCoro::Task<std::optional<QString>> readPageOwnValue(QUrl pageUrl, QString script, bool useStoredCookies,
                                                         bool allowAutoplay) override {
        social::VideoSniffer *sniffer = real();
        if (!sniffer) co_return std::nullopt;
        co_return co_await sniffer->readPageOwnValue(std::move(pageUrl), std::move(script), useStoredCookies, allowAutoplay);
    }
    QCoro::Task<std::optional<QString>> sniffMatchingRequestUrl(QUrl pageUrl) override {
        social::VideoSniffer *sniffer = real();
        if (!sniffer) co_return std::nullopt;
        co_return co_await sniffer->sniffMatchingRequestUrl(std::move(pageUrl));
    }
    QCoro::Task<QStringList> collectMatchingRequestUrls(QUrl pageUrl, std::function<bool(const QString &)> test,
                                                        std::chrono::milliseconds limit, std::optional<QString> nudgeJs,
                                                        std::chrono::milliseconds settle, bool useStoredCookies) override {
        social::VideoSniffer *sniffer = real();
        if (!sniffer) co_return QStringList{};
        co_return co_await sniffer->collectMatchingRequestUrls(std::move(pageUrl), std::move(test), limit, std::move(nudgeJs),
                                                               settle, useStoredCookies);
    }
    QCoro::Task<std::optional<QString>> cookieHeaderFor(QUrl url) override {
        // The hidden pages' jar is empty until a page ran: no need to load anything for it.
        if (!WebModule::loaded()) co_return std::nullopt;
        co_return co_await WebModule::parts()->sniffer().cookieHeaderFor(std::move(url));
    }

private:
    static social::VideoSniffer *real() { return WebModule::load() ? &WebModule::parts()->sniffer() : nullptr; }
};

QString failure(const QString &reason) {
    const QString text = fillFirst(S::webModuleFailedFmt(), QStringLiteral("{reason}"), reason);
    qWarning().noquote() << text;
    return text;
}

} // namespace

void WebModule::prepare() {
    // As QtWebEngine's own set-up before the application object, minus loading it.
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Where the windows draw in software (window_renderer.h) the web engine composites in
    // software too, and there is no OpenGL context to share.
    const QSGRendererInterface::GraphicsApi api = QQuickWindow::graphicsApi();
    if (api == QSGRendererInterface::Software) return;
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (api != QSGRendererInterface::OpenGL && api != QSGRendererInterface::Vulkan)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
}

void WebModule::installStandIns() {
    // A null fetcher: the HLS run goes on with its own HTTP client.
    EngineParts::program().hls.setFetcherFactory([]() -> std::unique_ptr<HlsPageFetcher> {
        return load() ? parts()->makePageFetcher() : nullptr;
    });
    social::VideoSniffer::install(std::make_shared<DeferredSniffer>());
    BrowserSessionQml &session = BrowserSessionQml::instance();
    session.setAvailable(true);
    session.webLoader = []() -> QString { return load() ? QString() : error(); };
    session.profileClearer = [](std::function<void()> finished) {
        // A profile the module cannot reach cannot be cleared; the remembered page still goes.
        if (!load()) {
            finished();
            return;
        }
        parts()->clearBrowserProfile(std::move(finished));
    };
}

QStringList WebModule::candidates() {
    if (!state().testCandidates.isEmpty()) return state().testCandidates;
    const QDir here(QCoreApplication::applicationDirPath());
    const QString name = QString::fromLatin1(kFileName);
    return {here.filePath(name), QDir::cleanPath(here.filePath(QStringLiteral("../lib/zorbel/") + name))};
}

void WebModule::setCandidatesForTests(QStringList files) { state().testCandidates = std::move(files); }

bool WebModule::load() {
    ModuleState &s = state();
    if (s.parts) return true;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) {
        // Not remembered as a failure: the application's thread may still load it.
        qWarning().noquote() << QStringLiteral("The web module is loaded on the application's thread only");
        return false;
    }
    QString file;
    for (const QString &candidate : candidates()) {
        if (QFileInfo::exists(candidate)) {
            file = candidate;
            break;
        }
    }
    if (file.isEmpty()) {
        s.error = failure(QStringLiteral("%1 not found (%2)").arg(QString::fromLatin1(kFileName), candidates().join(QStringLiteral(", "))));
        return false;
    }
    // Every symbol bound now: a module that does not fit this program fails here, not at a later call.
    // It is never unloaded (QtWebEngine does not start twice in a process).
    QLibrary library(file);
    library.setLoadHints(QLibrary::ResolveAllSymbolsHint | QLibrary::PreventUnloadHint);
    if (!library.load()) {
        s.error = failure(library.errorString());
        return false;
    }
    const auto entry = reinterpret_cast<web::WebParts::Entry>(library.resolve(web::WebParts::kEntryName));
    web::WebParts *parts = entry ? entry(web::WebParts::kVersion) : nullptr;
    if (!parts) {
        s.error = failure(QStringLiteral("%1 is not a web module of this program").arg(file));
        return false;
    }
    s.parts = parts;
    s.error.clear();
    return true;
}

bool WebModule::loaded() { return state().parts != nullptr; }

QString WebModule::error() { return state().error; }

web::WebParts *WebModule::parts() { return state().parts; }

} // namespace zorbel
