#pragma once

// The TikTok reader: a video (or photo) link, or a short link. The item record the video page embeds
// as JSON lists the video's renditions (bitrateInfo: each height in H.264 and often HEVC), its play
// address and its download address; each is proved by a ranged request of 1 KiB, and those that
// answer with media are offered: the renditions and the play address (the clean files) tallest
// first, H.264 first within a height, then the download address (which carries the site's
// watermark). When none answers, the page's own media requests, collected by a hidden page that was
// started beside the page fetch, are tried with that page's cookies, and the one that answers is
// the one format.
//
// A format's height is the shorter side of its picture (TikTok's own name for its quality: a
// vertical 1080x1920 video is 1080p); its width is given only for a landscape picture.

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
struct Rendition {
    QString url;                 // the first address of its list
    QStringList urls;            // every address of its list
    std::optional<qint64> width, height, size, bitrate;
    QString codec;               // "h264", "hevc", or the site's own name of another codec
};
struct Item {
    std::optional<QString> id, desc, playAddr, downloadAddr, cover, uploader;
    std::optional<qint64> duration, width, height, playCount;
    // The renditions bitrateInfo lists, as listed (at most kMaxRenditions; entries of another
    // shape are left out).
    QList<Rendition> renditions;
};
inline constexpr int kMaxRenditions = 16;
Item ttItemOf(const QString &page);

bool isShortLink(const QString &link);
bool isVideoLink(const QString &link);

// The ranged media probe: no for an error status, an image, text or JSON, and for every failure.
QCoro::Task<bool> ttUrlIsRealVideo(FetchContext &ctx, QString url, std::optional<QString> cookieHeader = std::nullopt);
// The request test given to the hidden page: a media address on one of the site's media hosts.
bool ttLooksLikeVideo(const QString &url);


} // namespace tiktok

} // namespace zorbel::social
