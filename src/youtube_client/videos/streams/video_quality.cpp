/*
 * Maps video qualities to their names, labels and standard sizes through one constant table. The
 * conversions from a quality find its row first and throw ArgumentError if there is none, while
 * the search by name returns an empty optional.
 */
#include "youtube_client/videos/streams/video_quality.h"

#include "youtube_client/common/errors.h"

namespace zorbel {

namespace {

struct Row {
    VideoQuality quality;
    const char *name;
    const char *label;
    int width, height;
};

// Every enumerator has one row here; a new one needs its own, or its conversions will throw. Rows
// follow the height, not the width: 2880p is 5120 wide and 3072p is 4096.
constexpr Row kRows[] = {
    {VideoQuality::unknown, "unknown", "Unknown", -1, -1},
    {VideoQuality::low144, "low144", "144p", 256, 144},
    {VideoQuality::low240, "low240", "240p", 426, 240},
    {VideoQuality::medium360, "medium360", "360p", 640, 360},
    {VideoQuality::medium480, "medium480", "480p", 854, 480},
    {VideoQuality::high720, "high720", "720p", 1280, 720},
    {VideoQuality::high1080, "high1080", "1080p", 1920, 1080},
    {VideoQuality::high1440, "high1440", "1440p", 2560, 1440},
    {VideoQuality::high2160, "high2160", "2160p", 3840, 2160},
    {VideoQuality::high2880, "high2880", "2880p", 5120, 2880},
    {VideoQuality::high3072, "high3072", "3072p", 4096, 3072},
    {VideoQuality::high4320, "high4320", "4320p", 7680, 4320},
};

const Row *rowOf(VideoQuality q) {
    for (const Row &r : kRows)
        if (r.quality == q) return &r;
    // Reached only by a number cast to the enumeration that matches no row.
    return nullptr;
}

// It never returns, so callers can use the row pointer straight after their null check.
[[noreturn]] void unrecognized(VideoQuality q) {
    throw ArgumentError(QStringLiteral("quality"), QString::number(int(q)), QStringLiteral("Unrecognized video quality"));
}

} // namespace

QString toString(VideoQuality quality) {
    const Row *r = rowOf(quality);
    if (!r) unrecognized(quality);
    return QString::fromLatin1(r->name);
}

std::optional<VideoQuality> videoQualityFromString(const QString &name) {
    // The match is exact and case-sensitive, and on the name only: "high1080" is found, "1080p" is
    // not.
    for (const Row &r : kRows)
        if (name == QLatin1String(r.name)) return r.quality;
    return std::nullopt;
}

QString videoQualityText(VideoQuality quality) { return QStringLiteral("VideoQuality.") + toString(quality); }

namespace VideoQualityUtil {

QString label(VideoQuality quality) {
    const Row *r = rowOf(quality);
    if (!r) unrecognized(quality);
    return QString::fromLatin1(r->label);
}

VideoResolution toVideoResolution(VideoQuality quality) {
    const Row *r = rowOf(quality);
    if (!r) unrecognized(quality);
    return VideoResolution(r->width, r->height);
}

} // namespace VideoQualityUtil

} // namespace zorbel
