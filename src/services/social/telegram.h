#pragma once

// Telegram: the embed page of a channel post names its video, its poster and the message text.

#include <QString>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchTelegram(FetchContext &ctx, QString url);

// The info of a post's embed page; fails with the reader's text when it names no video.
VideoInfo readTelegramEmbedPage(const QString &page, const QString &channel, const QString &number);

} // namespace zorbel::social
