/*
 * Finds a link's platform by looking up its host in a table; the table has no entries, so each
 * lookup gives none and fetchInfo always fails.
 */
#include "services/social_media_service.h"

#include <QHash>
#include <QUrl>

#include "l10n/strings.h"
#include "models/app_error.h"

namespace zorbel {

namespace {

// Host (lower case, without "www.") → platform word.
const QHash<QString, QString> &hostTable() {
    static const QHash<QString, QString> table;
    return table;
}

} // namespace

SocialMediaService &SocialMediaService::instance() {
    static SocialMediaService service;
    return service;
}

std::optional<QString> SocialMediaService::platformForUrl(const QString &url) {
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid()) return std::nullopt;
    QString host = parsed.host().toLower();
    if (host.startsWith(QLatin1String("www."))) host = host.mid(4);
    const auto it = hostTable().constFind(host);
    if (it == hostTable().constEnd()) return std::nullopt;
    return *it;
}

bool SocialMediaService::isSupportedUrl(const QString &url) { return platformForUrl(url).has_value(); }

QCoro::Task<VideoInfo> SocialMediaService::fetchInfo(QString url, std::optional<QString> cookie) {
    Q_UNUSED(cookie);
    Q_UNUSED(url);
    // Every host is outside the (still empty) table.
    throw AppError(S::errUnsupportedUrl());
    // Never reached, but a co_return makes this function a coroutine, so the error above is
    // delivered through the task.
    co_return VideoInfo{};
}

} // namespace zorbel
