/*
 * Defines the records for streams that come from an HLS playlist: audio with video, video alone
 * and audio alone. Each joins StreamInfo with the bases for what it carries, and the empty
 * HlsStreamInfo base lets describe() recognise all three with one dynamic_cast.
 * StreamClient::_parseStreamInfo builds them and hands them on as pointers to const StreamInfo.
 */
#pragma once

// The stream records of an HLS playlist.

#include "youtube_client/videos/streams/stream_info.h"

namespace zorbel {

class HlsMuxedStreamInfo : public StreamInfo, public AudioStreamInfo, public VideoStreamInfo, public HlsStreamInfo {
public:
    HlsMuxedStreamInfo(VideoId videoId, int tag, QUrl url, StreamContainer container, FileSize size, Bitrate bitrate, QString audioCodec,
                       QString videoCodec, VideoQuality videoQuality, VideoResolution videoResolution, Framerate framerate,
                       MediaType codec, QString qualityLabel);

    Json toJson() const override;
    // "[HLS] Muxed (96 | 1920x1080p30 | m3u8)"
    QString toString() const override;
};

// With no AudioStreamInfo base, a cast to it gives null, so StreamClient compares these records by
// class and tag alone; audioItag plays no part in finding duplicates.
class HlsVideoStreamInfo : public StreamInfo, public VideoStreamInfo, public HlsStreamInfo {
public:
    HlsVideoStreamInfo(VideoId videoId, int tag, QUrl url, StreamContainer container, FileSize size, Bitrate bitrate, QString videoCodec,
                       VideoQuality videoQuality, VideoResolution videoResolution, Framerate framerate, MediaType codec,
                       QString qualityLabel, std::optional<int> audioItag);

    // The format code of the audio stream this video stream is grouped with.
    std::optional<int> audioItag() const noexcept { return _audioItag; }

    Json toJson() const override;
    // "[HLS] Video-only (270 | 1920x1080p30 | m3u8)"
    QString toString() const override;

private:
    std::optional<int> _audioItag;
};

class HlsAudioStreamInfo : public StreamInfo, public AudioStreamInfo, public HlsStreamInfo {
public:
    // StreamClient passes an empty audio codec and quality label here.
    HlsAudioStreamInfo(VideoId videoId, int tag, QUrl url, StreamContainer container, FileSize size, Bitrate bitrate, QString audioCodec,
                       MediaType codec, QString qualityLabel);

    Json toJson() const override;
    // "[HLS] Audio-only (233 | m3u8)"
    QString toString() const override;
};

} // namespace zorbel
