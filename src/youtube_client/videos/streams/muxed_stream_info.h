#pragma once

#include "youtube_client/videos/streams/stream_info.h"

namespace zorbel {

// A stream that carries both audio and video.
class MuxedStreamInfo : public StreamInfo, public AudioStreamInfo, public VideoStreamInfo {
public:
    MuxedStreamInfo(VideoId videoId, int tag, QUrl url, StreamContainer container, FileSize size, Bitrate bitrate, QString audioCodec,
                    QString videoCodec, VideoQuality videoQuality, VideoResolution videoResolution, Framerate framerate,
                    MediaType codec, QString qualityLabel);

    Json toJson() const override;
    // "Muxed (18 | 640x360p30 | mp4)"
    QString toString() const override;
};

} // namespace zorbel
