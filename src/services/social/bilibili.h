#pragma once

// Bilibili: the view API gives the video's record, the player API its DASH streams (each video
// joined with the best sound) or a progressive stream; without any the page is read through its
// Open Graph tags. A progressive FLV stream that comes as several files is one format with every
// part (partUrls), which the download joins; parts that cannot be joined are refused
// (errVideoInParts).

#include <QString>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchBilibili(FetchContext &ctx, QString url);

} // namespace zorbel::social
