/*
 * Builds the record of a stream with picture but no sound, and writes it as JSON or as a one-line
 * summary. The common stream data goes to one base class and the picture data to the other, so
 * only the fragments are stored here.
 */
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
    Json json = streaminfo_detail::baseJson(*this);
    json["videoCodec"] = text(videoCodec());
    json["qualityLabel"] = text(qualityLabel());
    // The qualifier is needed because the member toString() hides the free function of that name.
    // A quality outside the enumeration makes it throw ArgumentError.
    json["videoQuality"] = text(zorbel::toString(videoQuality()));
    json["videoResolution"] = videoResolution().toJson();
    json["framerate"] = framerate().toJson();
    json["fragments"] = streaminfo_detail::fragmentsJson(_fragments);
    json["codec"] = text(codec().toString());
    return json;
}

QString VideoOnlyStreamInfo::toString() const {
    // The four-argument arg() fills all places in one pass, so a percent sign inside a value is
    // not taken for a placeholder.
    return QStringLiteral("Video-only (%1 | %2p%3 | %4)")
        .arg(QString::number(tag()), videoResolution().toString(), QString::number(framerate().framesPerSecond()), container().name());
}

} // namespace zorbel
