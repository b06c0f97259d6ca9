/*
 * Common base for videos that do not play: the purchase and unavailable exceptions derive from it,
 * so one handler covers them too.
 */
#pragma once

#include "youtube_client/exceptions/youtube_kavrel_exception.h"
#include "youtube_client/videos/video_id.h"

namespace zorbel {

// A video whose streams cannot be obtained.
class VideoUnplayableException : public YoutubeKavrelException {
public:
    explicit VideoUnplayableException(QString message) : YoutubeKavrelException(std::move(message)) {}
    QString className() const override { return QStringLiteral("VideoUnplayableException"); }

    static VideoUnplayableException unplayable(const VideoId &videoId, const QString &reason);
};

} // namespace zorbel
