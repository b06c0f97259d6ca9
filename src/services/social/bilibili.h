#pragma once

// Bilibili: the view API gives the video's record, the player API a progressive stream; without
// one the page is read through its Open Graph tags.

#include <QString>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchBilibili(FetchContext &ctx, QString url);

} // namespace zorbel::social
