#include "youtube_client/videos/streams/muxed_stream_info.h"

namespace zorbel {

using streaminfo_detail::text;

MuxedStreamInfo::MuxedStreamInfo(VideoId videoId, int tag, QUrl url, StreamContainer container, FileSize size, Bitrate bitrate,
                                 QString audioCodec, QString videoCodec, VideoQuality videoQuality, VideoResolution videoResolution,
                                 Framerate framerate, MediaType codec, QString qualityLabel)
    : StreamInfo(std::move(videoId), tag, std::move(url), std::move(container), size, bitrate, std::move(codec), std::move(qualityLabel)),
      AudioStreamInfo(std::move(audioCodec)), VideoStreamInfo(std::move(videoCodec), videoQuality, videoResolution, framerate) {}

Json MuxedStreamInfo::toJson() const {
    return Json{{"videoId", videoId().toJson()},
                {"tag", tag()},
                {"url", text(url().toString(QUrl::FullyEncoded))},
                {"container", container().toJson()},
                {"size", size().toJson()},
                {"bitrate", bitrate().toJson()},
                {"audioCodec", text(audioCodec())},
                {"videoCodec", text(videoCodec())},
                {"videoQuality", text(zorbel::toString(videoQuality()))},
                {"videoResolution", videoResolution().toJson()},
                {"framerate", framerate().toJson()},
                {"codec", text(codec().toString())},
                {"qualityLabel", text(qualityLabel())}};
}

QString MuxedStreamInfo::toString() const {
    return QStringLiteral("Muxed (%1 | %2p%3 | %4)")
        .arg(QString::number(tag()), videoResolution().toString(), QString::number(framerate().framesPerSecond()), container().name());
}

} // namespace zorbel
