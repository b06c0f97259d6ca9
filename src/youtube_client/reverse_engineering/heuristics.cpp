#include "youtube_client/reverse_engineering/heuristics.h"

namespace zorbel::VideoQualityUtil {

VideoQuality fromLabel(const std::optional<QString> &label) {
    if (!label) return VideoQuality::unknown;
    const QString l = label->toLower();
    struct Rule {
        const char *prefix;
        const char *exact; // or null
        VideoQuality quality;
    };
    static const Rule rules[] = {
        {"240", "426x240", VideoQuality::low240},     {"360", "640x360", VideoQuality::medium360},
        {"480", "854x480", VideoQuality::medium480},  {"720", "1280x720", VideoQuality::high720},
        {"1080", "1920x1080", VideoQuality::high1080}, {"1440", nullptr, VideoQuality::high1440},
        {"2160", nullptr, VideoQuality::high2160},    {"2880", nullptr, VideoQuality::high2880},
        {"3072", nullptr, VideoQuality::high3072},    {"4320", nullptr, VideoQuality::high4320},
        {"144", "256x144", VideoQuality::low144},
    };
    for (const Rule &r : rules)
        if (l.startsWith(QLatin1String(r.prefix)) || (r.exact && l == QLatin1String(r.exact))) return r.quality;
    return VideoQuality::unknown;
}

} // namespace zorbel::VideoQualityUtil
