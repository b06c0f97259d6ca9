#pragma once

#include "youtube_client/videos/streams/stream_info.h"

namespace zorbel {

// A stream that carries audio without video.
class AudioOnlyStreamInfo : public StreamInfo, public AudioStreamInfo {
public:
    AudioOnlyStreamInfo(VideoId videoId, int tag, QUrl url, StreamContainer container, FileSize size, Bitrate bitrate, QString audioCodec,
                        MediaType codec, QList<Fragment> fragments, QString qualityLabel, std::optional<AudioTrack> audioTrack);

    const QList<Fragment> &fragments() const noexcept { return _fragments; }
    std::optional<AudioTrack> audioTrack() const override { return _audioTrack; }

    Json toJson() const override;
    // "Audio-only (140 | mp4 | <track display name or null>)"
    QString toString() const override;

private:
    QList<Fragment> _fragments;
    std::optional<AudioTrack> _audioTrack;
};

} // namespace zorbel
