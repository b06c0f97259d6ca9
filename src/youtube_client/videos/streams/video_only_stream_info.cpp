#include "youtube_client/videos/streams/video_only_stream_info.h"

namespace zorbel {

using streaminfo_detail::text;

VideoOnlyStreamInfo::VideoOnlyStreamInfo(VideoId videoId, int tag, QUrl url, StreamContainer container, FileSize size, Bitrate bitrate,
                                         QString videoCodec, QString qualityLabel, VideoQuality videoQuality,
                                         VideoResolution videoResolution, Framerate framerate, QList<Fragment> fragments,
                                         MediaType codec)
    : StreamInfo(std::move(videoId), tag, std::move(url), std::move(container), size, bitrate, std::move(codec), std::move(qualityLabel)),
      VideoStreamInfo(std::move(videoCodec), videoQuality, videoResolution, framerate), _fragments(std::move(fragments)) {}

Json VideoOnlyStreamInfo::toJson() const {
    return Json{{"videoId", videoId().toJson()},
                {"tag", tag()},
                {"url", text(url().toString(QUrl::FullyEncoded))},
                {"container", container().toJson()},
                {"size", size().toJson()},
                {"bitrate", bitrate().toJson()},
                {"videoCodec", text(videoCodec())},
                {"qualityLabel", text(qualityLabel())},
                {"videoQuality", text(zorbel::toString(videoQuality()))},
                {"videoResolution", videoResolution().toJson()},
                {"framerate", framerate().toJson()},
                {"fragments", streaminfo_detail::fragmentsJson(_fragments)},
                {"codec", text(codec().toString())}};
}

QString VideoOnlyStreamInfo::toString() const {
    return QStringLiteral("Video-only (%1 | %2p%3 | %4)")
        .arg(QString::number(tag()), videoResolution().toString(), QString::number(framerate().framesPerSecond()), container().name());
}

} // namespace zorbel
