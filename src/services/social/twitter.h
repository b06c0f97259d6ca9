#pragma once

// The Twitter/X reader: a post's first video or animated GIF into its MP4 variants, read from the
// REST API with a guest token (ReaderSettings holds the bearer token).

#include <QString>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchTwitter(FetchContext &ctx, QString url);

} // namespace zorbel::social
