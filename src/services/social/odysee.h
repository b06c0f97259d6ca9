#pragma once

// Odysee: the video's embed page names the media address in its Open Graph tags; failing that,
// the link itself is read through them.

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchOdysee(FetchContext &ctx, QString url);

// The info of the link's embed page, or none when it names no video.
std::optional<VideoInfo> readOdyseeEmbedPage(const QString &page, const QString &url);

// The embed page of a link: "$/embed/" after the first "odysee.com/" (other links unchanged).
QString odyseeEmbedUrl(const QString &url);

} // namespace zorbel::social
