#pragma once

// Quality heuristics of the stream classification.

#include <QString>

#include <optional>

#include "youtube_client/videos/streams/video_quality.h"

namespace zorbel::VideoQualityUtil {

// The quality a label names ("1080p60", "426x240", "DASH"...), lower-cased first; unknown when
// absent or not recognised. "144" is tried last, so "1440p" is high1440.
VideoQuality fromLabel(const std::optional<QString> &label);

} // namespace zorbel::VideoQualityUtil
