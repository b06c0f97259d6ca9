#pragma once

// The Reddit reader: a Reddit post (or short link) into its hosted video's renditions, or the media file it links.

#include <QString>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchReddit(FetchContext &ctx, QString url);

} // namespace zorbel::social
