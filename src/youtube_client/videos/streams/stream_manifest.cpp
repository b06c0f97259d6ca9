/*
 * Sorts a manifest's mixed list of streams into typed views on demand. Each view is built by one
 * pass over the list at its first request, then kept in the manifest, and later calls return the
 * same vector.
 */
#include "youtube_client/videos/streams/stream_manifest.h"

#include <typeinfo>

namespace zorbel {

namespace {

// The records of exactly class T (not of a subclass), in order.
template <typename T>
std::vector<std::shared_ptr<const T>> exactly(const std::vector<StreamInfoPtr> &streams) {
    std::vector<std::shared_ptr<const T>> out;
    for (const StreamInfoPtr &s : streams) {
        if (!s) continue;
        // Null entries are skipped before this dereference. With a reference to a polymorphic
        // object, typeid gives the class the object was created as, which also makes the static
        // cast below valid. The result shares ownership with the source list.
        const auto &info = *s;
        if (typeid(info) == typeid(T)) out.push_back(std::static_pointer_cast<const T>(s));
    }
    return out;
}

} // namespace

const std::vector<std::shared_ptr<const MuxedStreamInfo>> &StreamManifest::muxed() const {
    if (!_muxed) _muxed = exactly<MuxedStreamInfo>(_streams);
    return *_muxed;
}

const std::vector<std::shared_ptr<const VideoOnlyStreamInfo>> &StreamManifest::videoOnly() const {
    if (!_videoOnly) _videoOnly = exactly<VideoOnlyStreamInfo>(_streams);
    return *_videoOnly;
}

const std::vector<std::shared_ptr<const AudioOnlyStreamInfo>> &StreamManifest::audioOnly() const {
    if (!_audioOnly) _audioOnly = exactly<AudioOnlyStreamInfo>(_streams);
    return *_audioOnly;
}

} // namespace zorbel
