/*
 * Builds the three kinds of HLS stream, muxed, video-only and audio-only, and writes each as JSON
 * or a short label. The constructors hand their arguments to the StreamInfo base and to the audio
 * and video bases that fit the kind. Each toJson starts from the shared baseJson object and adds
 * the keys of its kind, so a change to the common part reaches all three.
 */
#include "youtube_client/videos/streams/hls_stream_info.h"

namespace zorbel {

using streaminfo_detail::text;

// Two kinds of codec value are kept apart: the MediaType goes to StreamInfo, the audio and video
// codec texts to their own bases.
HlsMuxedStreamInfo::HlsMuxedStreamInfo(VideoId videoId, int tag, QUrl url, StreamContainer container, FileSize size, Bitrate bitrate,
                                       QString audioCodec, QString videoCodec, VideoQuality videoQuality,
                                       VideoResolution videoResolution, Framerate framerate, MediaType codec, QString qualityLabel)
    : StreamInfo(std::move(videoId), tag, std::move(url), std::move(container), size, bitrate, std::move(codec), std::move(qualityLabel)),
      AudioStreamInfo(std::move(audioCodec)), VideoStreamInfo(std::move(videoCodec), videoQuality, videoResolution, framerate) {}

Json HlsMuxedStreamInfo::toJson() const {
    Json json = streaminfo_detail::baseJson(*this);
    json["audioCodec"] = text(audioCodec());
    json["videoCodec"] = text(videoCodec());
    // The namespace has to be spelled out: inside this class the plain name toString finds the
    // member without parameters, which hides the free function for the quality.
    json["videoQuality"] = text(zorbel::toString(videoQuality()));
    json["videoResolution"] = videoResolution().toJson();
    json["framerate"] = framerate().toJson();
    json["codec"] = text(codec().toString());
    json["qualityLabel"] = text(qualityLabel());
    return json;
}

QString HlsMuxedStreamInfo::toString() const {
    // The frame rate follows the "p" directly, so 30 frames per second end the middle part in
    // "p30". The number alone is used because Framerate's own text would add "fps".
    return QStringLiteral("[HLS] Muxed (%1 | %2p%3 | %4)")
        .arg(QString::number(tag()), videoResolution().toString(), QString::number(framerate().framesPerSecond()), container().name());
}

// The audioItag is the one value held by this class itself; it may be absent, and the other
// arguments go to the two bases.
HlsVideoStreamInfo::HlsVideoStreamInfo(VideoId videoId, int tag, QUrl url, StreamContainer container, FileSize size, Bitrate bitrate,
                                       QString videoCodec, VideoQuality videoQuality, VideoResolution videoResolution,
                                       Framerate framerate, MediaType codec, QString qualityLabel, std::optional<int> audioItag)
    : StreamInfo(std::move(videoId), tag, std::move(url), std::move(container), size, bitrate, std::move(codec), std::move(qualityLabel)),
      VideoStreamInfo(std::move(videoCodec), videoQuality, videoResolution, framerate), _audioItag(audioItag) {}

Json HlsVideoStreamInfo::toJson() const {
    Json json = streaminfo_detail::baseJson(*this);
    json["videoCodec"] = text(videoCodec());
    json["videoQuality"] = text(zorbel::toString(videoQuality()));
    json["videoResolution"] = videoResolution().toJson();
    json["framerate"] = framerate().toJson();
    json["codec"] = text(codec().toString());
    json["qualityLabel"] = text(qualityLabel());
    // Both branches are made Json so that the conditional has one type; a missing itag is written
    // as null and the key stays present.
    json["audioItag"] = _audioItag ? Json(*_audioItag) : Json(nullptr);
    return json;
}

QString HlsVideoStreamInfo::toString() const {
    return QStringLiteral("[HLS] Video-only (%1 | %2p%3 | %4)")
        .arg(QString::number(tag()), videoResolution().toString(), QString::number(framerate().framesPerSecond()), container().name());
}

HlsAudioStreamInfo::HlsAudioStreamInfo(VideoId videoId, int tag, QUrl url, StreamContainer container, FileSize size, Bitrate bitrate,
                                       QString audioCodec, MediaType codec, QString qualityLabel)
    : StreamInfo(std::move(videoId), tag, std::move(url), std::move(container), size, bitrate, std::move(codec), std::move(qualityLabel)),
      AudioStreamInfo(std::move(audioCodec)) {}

Json HlsAudioStreamInfo::toJson() const {
    Json json = streaminfo_detail::baseJson(*this);
    json["audioCodec"] = text(audioCodec());
    json["codec"] = text(codec().toString());
    json["qualityLabel"] = text(qualityLabel());
    return json;
}

// Without a video base there is no resolution or frame rate to show, so tag 140 in an mp4
// container gives "[HLS] Audio-only (140 | mp4)".
QString HlsAudioStreamInfo::toString() const {
    return QStringLiteral("[HLS] Audio-only (%1 | %2)").arg(QString::number(tag()), container().name());
}

} // namespace zorbel
