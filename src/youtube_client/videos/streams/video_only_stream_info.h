#pragma once

#include "youtube_client/videos/streams/stream_info.h"

namespace zorbel {

// A stream that carries video without audio.
class VideoOnlyStreamInfo : public StreamInfo, public VideoStreamInfo {
public:
    VideoOnlyStreamInfo(VideoId videoId, int tag, QUrl url, StreamContainer container, FileSize size, Bitrate bitrate, QString videoCodec,
                        QString qualityLabel, VideoQuality videoQuality, VideoResolution videoResolution, Framerate framerate,
                        QList<Fragment> fragments, MediaType codec);

    // Paths of the segments relative to url(); empty when the stream is fetched whole.
    const QList<Fragment> &fragments() const noexcept { return _fragments; }

    Json toJson() const override;
    // "Video-only (137 | 1920x1080p30 | mp4)"
    QString toString() const override;

private:
    QList<Fragment> _fragments;
};

} // namespace zorbel
