#pragma once

// The Dailymotion reader: a Dailymotion link (a watch, embed or short link) into its MP4 qualities, or its HLS playlist.

#include <QString>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchDailymotion(FetchContext &ctx, QString url);

} // namespace zorbel::social
