#include "youtube_client/videos/streams/audio_only_stream_info.h"

namespace zorbel {

using streaminfo_detail::text;

AudioOnlyStreamInfo::AudioOnlyStreamInfo(VideoId videoId, int tag, QUrl url, StreamContainer container, FileSize size, Bitrate bitrate,
                                         QString audioCodec, MediaType codec, QList<Fragment> fragments, QString qualityLabel,
                                         std::optional<AudioTrack> audioTrack)
    : StreamInfo(std::move(videoId), tag, std::move(url), std::move(container), size, bitrate, std::move(codec), std::move(qualityLabel)),
      AudioStreamInfo(std::move(audioCodec)), _fragments(std::move(fragments)), _audioTrack(std::move(audioTrack)) {}

Json AudioOnlyStreamInfo::toJson() const {
    return Json{{"videoId", videoId().toJson()},
                {"tag", tag()},
                {"url", text(url().toString(QUrl::FullyEncoded))},
                {"container", container().toJson()},
                {"size", size().toJson()},
                {"bitrate", bitrate().toJson()},
                {"audioCodec", text(audioCodec())},
                {"codec", text(codec().toString())},
                {"fragments", streaminfo_detail::fragmentsJson(_fragments)},
                {"qualityLabel", text(qualityLabel())},
                {"audioTrack", _audioTrack ? _audioTrack->toJson() : Json(nullptr)}};
}

QString AudioOnlyStreamInfo::toString() const {
    return QStringLiteral("Audio-only (%1 | %2 | %3)")
        .arg(QString::number(tag()), container().name(), _audioTrack ? _audioTrack->displayName() : QStringLiteral("null"));
}

} // namespace zorbel
