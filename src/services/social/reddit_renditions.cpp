#include "services/social/reddit_renditions.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

#include "youtube_client/reverse_engineering/dash_manifest.h"

namespace zorbel::social::reddit {

namespace {

// The steps older posts have below their own height, in the order they are listed.
const int kLadder[] = {1080, 720, 480, 360, 240};

// The shorter side of a picture, else whichever side is known.
std::optional<qint64> shorterSide(std::optional<qint64> width, std::optional<qint64> height) {
    if (width && height) return std::min(*width, *height);
    return height;
}

// The width a format shows beside its height: only where the height is the picture's own (a
// landscape picture); a vertical one's height stands for its shorter side.
std::optional<qint64> shownWidth(std::optional<qint64> width, std::optional<qint64> height) {
    if (width && height && *width >= *height) return width;
    return std::nullopt;
}

// The file name of the fallback address, without its query.
QString fileNameOf(const QString &fallbackUrl) {
    const QString path = QUrl(fallbackUrl).path();
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// The height a file named DASH_<h>.mp4 or CMAF_<h>.mp4 is named after.
std::optional<qint64> namedHeight(const QString &fileName, bool dashOnly = false) {
    static const QRegularExpression named(QStringLiteral(R"(^(DASH|CMAF)_(\d{2,4})\.mp4\z)"));
    const auto m = named.match(fileName);
    if (!m.hasMatch() || (dashOnly && m.captured(1) != QLatin1String("DASH"))) return std::nullopt;
    return m.captured(2).toLongLong();
}

VideoFormat videoFormat(const QString &id, qint64 quality) {
    VideoFormat f;
    f.formatId = id;
    f.ext = QStringLiteral("mp4");
    f.height = quality;
    f.vcodec = QStringLiteral("h264");
    f.acodec = QStringLiteral("none");
    return f;
}

// The first format is the best: "reddit_best", noted so; the others "reddit_<height>".
void nameBest(QList<VideoFormat> &formats) {
    if (formats.isEmpty()) return;
    formats.first().formatId = QStringLiteral("reddit_best");
    formats.first().formatNote = QStringLiteral("Best");
}

} // namespace

QString baseOf(const QString &fallbackUrl) {
    QString address = fallbackUrl;
    const qsizetype query = address.indexOf(QLatin1Char('?'));
    if (query >= 0) address.truncate(query);
    const qsizetype slash = address.lastIndexOf(QLatin1Char('/'));
    // "https://host" alone has no file name to cut.
    if (slash < 0 || slash <= address.indexOf(QLatin1String("//")) + 1) return address;
    return address.left(slash);
}

std::optional<qint64> sourceQuality(const HostedVideo &video) {
    if (const auto side = shorterSide(video.width, video.height)) return side;
    return namedHeight(fileNameOf(video.fallbackUrl));
}

bool saysSilent(const HostedVideo &video) { return video.isGif || video.hasAudio == false; }

std::optional<QList<VideoFormat>> fromManifest(const QString &text, const QString &manifestUrl, const HostedVideo &video) {
    const QList<DashManifest::Rendition> renditions = DashManifest::parse(text).renditions(QUrl(manifestUrl));

    const DashManifest::Rendition *sound = nullptr;
    if (!saysSilent(video))
        for (const auto &r : renditions)
            if (r.isAudio && (!sound || r.bandwidth.value_or(0) > sound->bandwidth.value_or(0))) sound = &r;

    const std::optional<qint64> source = sourceQuality(video);
    struct Picture {
        const DashManifest::Rendition *rendition;
        qint64 quality;
    };
    QList<Picture> pictures;
    for (const auto &r : renditions) {
        if (r.isAudio) continue;
        const auto quality = shorterSide(r.width, r.height);
        if (!quality || *quality <= 0 || (source && *quality > *source)) continue;
        pictures.append({&r, *quality});
    }
    // Tallest first; of one height the richer.
    std::stable_sort(pictures.begin(), pictures.end(), [](const Picture &a, const Picture &b) {
        if (a.quality != b.quality) return a.quality > b.quality;
        return a.rendition->bandwidth.value_or(0) > b.rendition->bandwidth.value_or(0);
    });

    QList<VideoFormat> formats;
    for (const Picture &p : pictures) {
        if (!formats.isEmpty() && formats.last().height == p.quality) continue; // one format a height
        VideoFormat f = videoFormat(QStringLiteral("reddit_%1").arg(p.quality), p.quality);
        f.width = shownWidth(p.rendition->width, p.rendition->height);
        if (p.rendition->codecs) f.vcodec = *p.rendition->codecs;
        f.url = p.rendition->url;
        if (sound) {
            f.acodec = sound->codecs.value_or(QStringLiteral("aac"));
            f.audioUrl = sound->url;
        }
        formats.append(std::move(f));
    }
    if (formats.isEmpty()) return std::nullopt;
    nameBest(formats);
    return formats;
}

VideoFormat fromHlsMaster(const HostedVideo &video) {
    VideoFormat f;
    f.formatId = QStringLiteral("reddit_best");
    f.ext = QStringLiteral("ts"); // a playlist: the engine names a fragmented MP4 stream ".mp4"
    f.height = sourceQuality(video);
    f.width = shownWidth(video.width, video.height);
    f.vcodec = QStringLiteral("h264");
    if (saysSilent(video))
        f.acodec = QStringLiteral("none");
    else if (video.hasAudio == true)
        f.acodec = QStringLiteral("aac");
    f.formatNote = QStringLiteral("Best");
    f.url = video.hlsUrl;
    return f;
}

QList<VideoFormat> fromFallback(const HostedVideo &video) {
    const std::optional<qint64> source = sourceQuality(video);
    VideoFormat best = videoFormat(QStringLiteral("reddit_best"), 0);
    best.height = source;
    best.width = shownWidth(video.width, video.height);
    best.url = video.fallbackUrl;
    QList<VideoFormat> formats{best};
    if (const auto named = namedHeight(fileNameOf(video.fallbackUrl), true)) {
        const QString base = baseOf(video.fallbackUrl);
        const qint64 top = source.value_or(*named);
        for (int step : kLadder) {
            if (step >= top) continue;
            VideoFormat f = videoFormat(QStringLiteral("reddit_%1").arg(step), step);
            f.url = base + QStringLiteral("/DASH_%1.mp4?source=fallback").arg(step);
            formats.append(std::move(f));
        }
    }
    nameBest(formats);
    return formats;
}

} // namespace zorbel::social::reddit
