/*
 * Builds audio-only streams and writes them as JSON or a short label. Common data lives in the
 * StreamInfo base and the audio codec in AudioStreamInfo; only fragments and the optional track
 * are kept here.
 */
#include "youtube_client/videos/streams/audio_only_stream_info.h"

namespace zorbel {

using streaminfo_detail::text;

AudioOnlyStreamInfo::AudioOnlyStreamInfo(VideoId videoId, int tag, QUrl url, StreamContainer container, FileSize size, Bitrate bitrate,
                                         QString audioCodec, MediaType codec, QList<Fragment> fragments, QString qualityLabel,
                                         std::optional<AudioTrack> audioTrack)
    : StreamInfo(std::move(videoId), tag, std::move(url), std::move(container), size, bitrate, std::move(codec), std::move(qualityLabel)),
      AudioStreamInfo(std::move(audioCodec)), _fragments(std::move(fragments)), _audioTrack(std::move(audioTrack)) {}

Json AudioOnlyStreamInfo::toJson() const {
    Json json = streaminfo_detail::baseJson(*this);
    json["audioCodec"] = text(audioCodec());
    json["codec"] = text(codec().toString());
    json["fragments"] = streaminfo_detail::fragmentsJson(_fragments);
    json["qualityLabel"] = text(qualityLabel());
    // The key is written even without a track, as null, so a reader finds the same set of keys for
    // each audio-only stream.
    json["audioTrack"] = _audioTrack ? _audioTrack->toJson() : Json(nullptr);
    return json;
}

QString AudioOnlyStreamInfo::toString() const {
    // The arg overload for several strings fills all places in one pass, so a "%1" inside a track
    // name stays as it is.
    return QStringLiteral("Audio-only (%1 | %2 | %3)")
        .arg(QString::number(tag()), container().name(), _audioTrack ? _audioTrack->displayName() : QStringLiteral("null"));
}

} // namespace zorbel
