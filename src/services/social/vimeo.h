#pragma once

// The Vimeo reader: a Vimeo link (the main site or its player host) into its MP4 renditions, or its HLS playlist.

#include <QString>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchVimeo(FetchContext &ctx, QString url);

} // namespace zorbel::social
