#pragma once

// Imgur: the media id of the link has a direct MP4 on the site's media host when it is a video;
// otherwise the page is read through its Open Graph tags.

#include <QString>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchImgur(FetchContext &ctx, QString url);

} // namespace zorbel::social
