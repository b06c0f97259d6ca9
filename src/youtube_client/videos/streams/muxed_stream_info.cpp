/*
 * Implements the record for a non-HLS stream with both sound and picture: the constructor splits
 * its values over the three bases, and the two output methods gather them again as JSON or as one
 * line of text.
 */
#include "youtube_client/videos/streams/muxed_stream_info.h"

namespace zorbel {

using streaminfo_detail::text;

MuxedStreamInfo::MuxedStreamInfo(VideoId videoId, int tag, QUrl url, StreamContainer container, FileSize size, Bitrate bitrate,
                                 QString audioCodec, QString videoCodec, VideoQuality videoQuality, VideoResolution videoResolution,
                                 Framerate framerate, MediaType codec, QString qualityLabel)
    : StreamInfo(std::move(videoId), tag, std::move(url), std::move(container), size, bitrate, std::move(codec), std::move(qualityLabel)),
      AudioStreamInfo(std::move(audioCodec)), VideoStreamInfo(std::move(videoCodec), videoQuality, videoResolution, framerate) {}

Json MuxedStreamInfo::toJson() const {
    Json json = streaminfo_detail::baseJson(*this);
    json["audioCodec"] = text(audioCodec());
    json["videoCodec"] = text(videoCodec());
    // The zorbel:: prefix is needed: inside this class a plain toString finds the member, which
    // takes no argument.
    json["videoQuality"] = text(zorbel::toString(videoQuality()));
    json["videoResolution"] = videoResolution().toJson();
    json["framerate"] = framerate().toJson();
    json["codec"] = text(codec().toString());
    json["qualityLabel"] = text(qualityLabel());
    return json;
}

QString MuxedStreamInfo::toString() const {
    // One arg call fills all places in a single pass, so a percent sign in a value is not replaced
    // again.
    return QStringLiteral("Muxed (%1 | %2p%3 | %4)")
        .arg(QString::number(tag()), videoResolution().toString(), QString::number(framerate().framesPerSecond()), container().name());
}

} // namespace zorbel
