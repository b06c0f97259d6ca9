/*
 * Words the two messages for a video that must be bought, one plain and one that also points to a
 * preview video.
 */
#include "youtube_client/exceptions/video_requires_purchase_exception.h"

namespace zorbel {

VideoRequiresPurchaseException::VideoRequiresPurchaseException(const VideoId &videoId)
    : VideoUnplayableException(QStringLiteral("Video `") + videoId.toString() +
                               QStringLiteral("` is unplayable because it requires purchase.")) {}

// Uses the private QString constructor, which takes the text as it stands; the public one would
// build its own shorter sentence from a VideoId.
VideoRequiresPurchaseException VideoRequiresPurchaseException::preview(const VideoId &videoId, const VideoId &previewVideoId) {
    return VideoRequiresPurchaseException(QStringLiteral("Video `") + videoId.toString() +
                                          QStringLiteral("` is unplayable because it requires purchase.\n"
                                                         "Streams are not available for this video.\n"
                                                         "There is a preview video available: `") +
                                          previewVideoId.toString() + QStringLiteral("`."));
}

} // namespace zorbel
