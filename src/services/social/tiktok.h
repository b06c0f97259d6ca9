#pragma once

// The TikTok reader: a video (or photo) link, or a short link, read into exactly one format. The
// item record the video page embeds as JSON gives the download and play addresses, each proved by a
// ranged request of 1 KiB; when neither answers with media, the page's own media requests, collected
// by a hidden page that was started beside the page fetch, are tried with that page's cookies.

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchTikTok(FetchContext &ctx, QString url);

namespace tiktok {

// The hosts the reader talks to, in one place.
QString domain();     // the site's domain
QString webHost();    // the main web host
QString homeUrl();    // https root of the main web host: the Referer of every request and format
QStringList shortLinkHosts();

// The fields of the item record a video page embeds that the reader uses; all none when the page
// holds no item. A field of another JSON kind than the reader expects fails (JsonTypeError).
struct Item {
    std::optional<QString> id, desc, playAddr, downloadAddr, cover, uploader;
    std::optional<qint64> duration, width, height, playCount;
};
Item ttItemOf(const QString &page);

bool isShortLink(const QString &link);
bool isVideoLink(const QString &link);

// The ranged media probe: no for an error status, an image, text or JSON, and for every failure.
QCoro::Task<bool> ttUrlIsRealVideo(FetchContext &ctx, QString url, std::optional<QString> cookieHeader = std::nullopt);
// The request test given to the hidden page: a media address on one of the site's media hosts.
bool ttLooksLikeVideo(const QString &url);

// The note of the direct download-address format (the same text in every language).
QString noWatermarkNote();

} // namespace tiktok

} // namespace zorbel::social
