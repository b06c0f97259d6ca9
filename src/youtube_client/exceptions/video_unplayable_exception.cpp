/*
 * Words the general message for a video whose streams cannot be obtained.
 */
#include "youtube_client/exceptions/video_unplayable_exception.h"

namespace zorbel {

// `reason` goes in last and unchanged, with no line break after it; an empty one leaves the text
// ending in "Reason: ".
VideoUnplayableException VideoUnplayableException::unplayable(const VideoId &videoId, const QString &reason) {
    return VideoUnplayableException(QStringLiteral("Video '") + videoId.toString() +
                                    QStringLiteral("' is unplayable.\n"
                                                   "Streams are not available for this video.\n"
                                                   "In most cases, this error indicates that there are \n"
                                                   "some restrictions in place that prevent watching this video.\n"
                                                   "Reason: ") +
                                    reason);
}

} // namespace zorbel
