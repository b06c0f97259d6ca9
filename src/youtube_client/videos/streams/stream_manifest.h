#pragma once

#include <vector>

#include "youtube_client/videos/streams/audio_only_stream_info.h"
#include "youtube_client/videos/streams/muxed_stream_info.h"
#include "youtube_client/videos/streams/video_only_stream_info.h"

namespace zorbel {

// Every stream of one video, in the order given, with views of the muxed, video-only and
// audio-only records (HLS records appear only in streams()).
class StreamManifest {
public:
    explicit StreamManifest(std::vector<StreamInfoPtr> streams) : _streams(std::move(streams)) {}

    const std::vector<StreamInfoPtr> &streams() const noexcept { return _streams; }
    const std::vector<std::shared_ptr<const MuxedStreamInfo>> &muxed() const;
    const std::vector<std::shared_ptr<const VideoOnlyStreamInfo>> &videoOnly() const;
    const std::vector<std::shared_ptr<const AudioOnlyStreamInfo>> &audioOnly() const;

    // describe() of streams().
    QString toString() const { return describe(_streams); }

private:
    std::vector<StreamInfoPtr> _streams;
    mutable std::optional<std::vector<std::shared_ptr<const MuxedStreamInfo>>> _muxed;
    mutable std::optional<std::vector<std::shared_ptr<const VideoOnlyStreamInfo>>> _videoOnly;
    mutable std::optional<std::vector<std::shared_ptr<const AudioOnlyStreamInfo>>> _audioOnly;
};

} // namespace zorbel
