#pragma once

#include "youtube_client/exceptions/video_unplayable_exception.h"

namespace zorbel {

// A video that must be bought before it plays.
class VideoRequiresPurchaseException : public VideoUnplayableException {
public:
    explicit VideoRequiresPurchaseException(const VideoId &videoId);
    QString className() const override { return QStringLiteral("VideoRequiresPurchaseException"); }

    // The text names the preview video that can be watched instead.
    static VideoRequiresPurchaseException preview(const VideoId &videoId, const VideoId &previewVideoId);

private:
    explicit VideoRequiresPurchaseException(QString message) : VideoUnplayableException(std::move(message)) {}
};

} // namespace zorbel
