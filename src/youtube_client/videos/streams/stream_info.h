#pragma once

// The typed stream records share these bases: StreamInfo (every stream), AudioStreamInfo (streams
// that carry audio), VideoStreamInfo (streams that carry video) and HlsStreamInfo (the streams of an
// HLS playlist). A record is one of the six final classes; ask for a base with dynamic_cast.

#include <QList>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

#include "core/json.h"
#include "youtube_client/common/media_type.h"
#include "youtube_client/videos/streams/audio_track.h"
#include "youtube_client/videos/streams/bitrate.h"
#include "youtube_client/videos/streams/file_size.h"
#include "youtube_client/videos/streams/fragment.h"
#include "youtube_client/videos/streams/framerate.h"
#include "youtube_client/videos/streams/stream_container.h"
#include "youtube_client/videos/streams/video_quality.h"
#include "youtube_client/videos/streams/video_resolution.h"
#include "youtube_client/videos/video_id.h"

namespace zorbel {

class StreamInfo {
public:
    virtual ~StreamInfo() = default;

    const VideoId &videoId() const noexcept { return _videoId; }
    int tag() const noexcept { return _tag; }
    const QUrl &url() const noexcept { return _url; }
    const StreamContainer &container() const noexcept { return _container; }
    const FileSize &size() const noexcept { return _size; }
    const Bitrate &bitrate() const noexcept { return _bitrate; }
    const MediaType &codec() const noexcept { return _codec; }
    const QString &qualityLabel() const noexcept { return _qualityLabel; }

    // One key per field, in the record's field order.
    virtual Json toJson() const = 0;
    virtual QString toString() const = 0;

protected:
    StreamInfo(VideoId videoId, int tag, QUrl url, StreamContainer container, FileSize size, Bitrate bitrate, MediaType codec,
               QString qualityLabel)
        : _videoId(std::move(videoId)), _tag(tag), _url(std::move(url)), _container(std::move(container)), _size(size),
          _bitrate(bitrate), _codec(std::move(codec)), _qualityLabel(std::move(qualityLabel)) {}

private:
    VideoId _videoId;
    int _tag;
    QUrl _url;
    StreamContainer _container;
    FileSize _size;
    Bitrate _bitrate;
    MediaType _codec;
    QString _qualityLabel;
};

class AudioStreamInfo {
public:
    virtual ~AudioStreamInfo() = default;
    const QString &audioCodec() const noexcept { return _audioCodec; }
    // Present only on audio-only records.
    virtual std::optional<AudioTrack> audioTrack() const { return std::nullopt; }

protected:
    explicit AudioStreamInfo(QString audioCodec) : _audioCodec(std::move(audioCodec)) {}

private:
    QString _audioCodec;
};

class VideoStreamInfo {
public:
    virtual ~VideoStreamInfo() = default;
    const QString &videoCodec() const noexcept { return _videoCodec; }
    VideoQuality videoQuality() const noexcept { return _videoQuality; }
    const VideoResolution &videoResolution() const noexcept { return _videoResolution; }
    const Framerate &framerate() const noexcept { return _framerate; }

protected:
    VideoStreamInfo(QString videoCodec, VideoQuality videoQuality, VideoResolution videoResolution, Framerate framerate)
        : _videoCodec(std::move(videoCodec)), _videoQuality(videoQuality), _videoResolution(videoResolution), _framerate(framerate) {}

private:
    QString _videoCodec;
    VideoQuality _videoQuality;
    VideoResolution _videoResolution;
    Framerate _framerate;
};

// Marks the streams of an HLS playlist.
class HlsStreamInfo {
public:
    virtual ~HlsStreamInfo() = default;
};

using StreamInfoPtr = std::shared_ptr<const StreamInfo>;

// A table of the streams for people to read: audio-only streams first, then by resolution, then by
// bit rate; one line per stream under the header line, each line ending in "\n".
QString describe(const std::vector<StreamInfoPtr> &streams);

namespace streaminfo_detail {
// The JSON pieces the records share.
inline std::string text(const QString &s) { return s.toStdString(); }
Json fragmentsJson(const QList<Fragment> &fragments);
// The keys every record starts with: videoId, tag, url, container, size, bitrate (in this order).
Json baseJson(const StreamInfo &info);
} // namespace streaminfo_detail

} // namespace zorbel
