#pragma once

// Reads the variant and audio rendition entries of YouTube's HLS master playlist. What a stream
// provider knows comes from the playlist line and from the path of its URL, in which YouTube writes
// the format code and the byte lengths and durations of the audio and video parts. No requests.
// The entries and their attributes are read by the one HLS playlist unit
// (media/hls_playlist_reader.h), with its reading of YouTube's lines and attribute values.

#include <QHash>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "youtube_client/videos/streams/stream_info_provider.h"

namespace zorbel {

class HlsManifest {
public:
    struct Entry {
        // Attribute name -> value as written (quotes included).
        QHash<QString, QString> params;
        QString url;
    };

    // A playlist with more entries than this fails the reading (FormatException): each becomes a
    // stream provider, and each provider may cost a request later.
    static constexpr int kMaxEntries = 1000;

    // The entries of "#EXT-X-MEDIA:" and "#EXT-X-STREAM-INF:" lines (hls::MasterLines::asSent, values
    // as written by hls::attributesAsWritten); every other line is passed over with the warning
    // "Unknown HLS line: <line>" on the "YoutubeKavrel.HLSManifest" logger.
    static HlsManifest parse(const QString &text);

    const std::vector<Entry> &entries() const noexcept { return _entries; }

    // The providers of the entries whose TYPE is absent or "AUDIO", made anew on every call.
    std::vector<std::shared_ptr<StreamInfoProvider>> streams() const;

private:
    std::vector<Entry> _entries;
};

} // namespace zorbel
