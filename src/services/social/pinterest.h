#pragma once

// Pinterest: the pin page names its video on the site's image hosts.

#include <QString>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchPinterest(FetchContext &ctx, QString url);

// The info of a pin's page fetched from the link; fails with the reader's text when it names no video.
VideoInfo readPinterestPage(const QString &page, const QString &url);

} // namespace zorbel::social
