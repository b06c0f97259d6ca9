/*
 * Asks the media host with a HEAD request whether the link's id exists there as an MP4. A status
 * of 200 gives one format with that address; otherwise the link goes to the shared Open Graph
 * reader.
 */
#include "services/social/imgur.h"

#include <QUrl>

#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/social/site_request.h"

namespace zorbel::social {

namespace {

using namespace std::chrono_literals;

// Imgur's direct-media host.
constexpr char kMediaHost[] = "i.imgur.com";

} // namespace

QCoro::Task<VideoInfo> fetchImgur(FetchContext &ctx, QString url) {
    // The last path segment up to its first point, as the link writes it.
    const QStringList segments = QUrl(url).path(QUrl::FullyEncoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString encodedId = segments.isEmpty() ? QString() : segments.last().section(QLatin1Char('.'), 0, 0);
    if (encodedId.isEmpty()) throw AppError(S::errUnsupportedUrl());
    // The decoded id is for the result's id and title; the request address keeps the encoded one.
    const QString mediaId = QUrl::fromPercentEncoding(encodedId.toUtf8());

    const QString direct = QStringLiteral("https://%1/%2.mp4").arg(QLatin1String(kMediaHost), encodedId);
    PageRequest request{QByteArrayLiteral("HEAD"), direct,
                        {{QStringLiteral("User-Agent"), QString::fromLatin1(kDesktopChromeUserAgent)}}, {}, 8s};
    auto probing = tryRequestPage(ctx, std::move(request));
    const auto answer = co_await std::move(probing);
    if (answer && answer->status == 200)
        co_return VideoInfo::forSocialMedia({singleMp4Format(QStringLiteral("imgur_video"), direct)}, mediaId,
                                            QStringLiteral("imgur"), QStringLiteral("Imgur - ") + mediaId);

    auto reading = fetchViaOpenGraph(ctx, url, QStringLiteral("imgur"));
    co_return co_await std::move(reading);
}

} // namespace zorbel::social
