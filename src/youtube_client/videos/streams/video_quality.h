#pragma once

#include <QString>

#include <optional>

#include "youtube_client/videos/streams/video_resolution.h"

namespace zorbel {

enum class VideoQuality {
    unknown,
    low144,
    low240,
    medium360,
    medium480,
    high720,
    high1080,
    high1440,
    high2160,
    high2880,
    high3072,
    high4320,
};

// The member name ("high1080").
QString toString(VideoQuality quality);
// The member of that name, or absent.
std::optional<VideoQuality> videoQualityFromString(const QString &name);
// "VideoQuality.high1080"
QString videoQualityText(VideoQuality quality);

namespace VideoQualityUtil {

// "1080p", "Unknown"...
QString label(VideoQuality quality);
// The standard resolution of the quality (-1 x -1 for unknown). A value outside the enumeration
// fails with ArgumentError("quality", ..., "Unrecognized video quality").
VideoResolution toVideoResolution(VideoQuality quality);

} // namespace VideoQualityUtil

} // namespace zorbel
