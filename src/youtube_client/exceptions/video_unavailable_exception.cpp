/*
 * Words the message for a video that cannot be had, from its id and fixed advice.
 */
#include "youtube_client/exceptions/video_unavailable_exception.h"

namespace zorbel {

// The result is also a VideoUnplayableException, so a handler for that type must come after one
// for this type.
VideoUnavailableException VideoUnavailableException::unavailable(const VideoId &videoId) {
    return VideoUnavailableException(
        QStringLiteral("Video '") + videoId.toString() +
        QStringLiteral("' is unavailable\n"
                       "In most cases, this error indicates that the video doesn't exist, is private, or has been taken down.\n"
                       "If you can however open this video in your browser in incognito mode, it most likely means that YouTube "
                       "changed something, which broke this library.\n"
                       "Please report this issue on GitHub in that case."));
}

} // namespace zorbel
