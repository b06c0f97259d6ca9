#include "services/youtube_service.h"

#include <QUrl>

#include "l10n/strings.h"
#include "models/app_error.h"
#include "services/cookie_store.h"

namespace zorbel {

YouTubeService &YouTubeService::instance() {
    static YouTubeService service;
    return service;
}

bool YouTubeService::isYouTubeUrl(const QString &url) {
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid()) return false;
    QString host = parsed.host().toLower();
    if (host.startsWith(QLatin1String("www."))) host = host.mid(4);
    return host == QLatin1String("youtube.com") || host == QLatin1String("youtu.be") ||
           host == QLatin1String("m.youtube.com") || host == QLatin1String("music.youtube.com");
}

std::optional<QString> YouTubeService::_youtubeCookie() {
    auto cookie = CookieStore::instance().forUrl(mainSiteOrigin());
    if (!cookie || cookie->isEmpty()) return std::nullopt;
    return cookie;
}

QCoro::Task<VideoInfo> YouTubeService::fetchInfo(QString url) {
    if (fetchInfoOverride) co_return co_await fetchInfoOverride(url);
    throw AppError(S::errUnsupportedUrl());
    co_return VideoInfo{};
}

QCoro::Task<BestStreamUrls> YouTubeService::getBestStreamUrls(QString formatId, bool audioOnly, QString videoId) {
    if (bestStreamUrlsOverride) co_return co_await bestStreamUrlsOverride(formatId, audioOnly, videoId);
    Q_UNUSED(formatId);
    Q_UNUSED(audioOnly);
    Q_UNUSED(videoId);
    throw EngineMissingError(S::errUnsupportedUrl());
    co_return BestStreamUrls{};
}

void YouTubeService::dispose() {}

} // namespace zorbel
