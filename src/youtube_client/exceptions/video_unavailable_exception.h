#pragma once

#include "youtube_client/exceptions/video_unplayable_exception.h"

namespace zorbel {

// A video that does not exist, is private or was taken down.
class VideoUnavailableException : public VideoUnplayableException {
public:
    explicit VideoUnavailableException(QString message) : VideoUnplayableException(std::move(message)) {}
    QString className() const override { return QStringLiteral("VideoUnavailableException"); }

    static VideoUnavailableException unavailable(const VideoId &videoId);
};

} // namespace zorbel
