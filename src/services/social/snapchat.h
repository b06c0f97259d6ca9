#pragma once

// Snapchat: a Spotlight page describes its video in an ld+json VideoObject.

#include <QString>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchSnapchat(FetchContext &ctx, QString url);

// The info of a page fetched from the link; fails with the reader's text when it names no video.
VideoInfo readSnapchatPage(const QString &page, const QString &url);

} // namespace zorbel::social
