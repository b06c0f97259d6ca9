#pragma once

// The Threads reader: a post read into one format, "threads_video", from the page the link-preview
// crawler is given, or from the hidden page's first media request. No cookie is sent.

#include <QString>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchThreads(FetchContext &ctx, QString url);

} // namespace zorbel::social
