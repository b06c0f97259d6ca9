#pragma once

// Streamable: the public video API lists every rendition of the video with its size.

#include <QString>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchStreamable(FetchContext &ctx, QString url);

} // namespace zorbel::social
