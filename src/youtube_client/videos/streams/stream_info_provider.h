#pragma once

// The raw description of one stream, as the player response's format lists, a DASH manifest and an
// HLS playlist give it. The manifest retrieval reads these and builds the typed stream records.

#include <QList>
#include <QString>

#include <memory>
#include <optional>

#include "youtube_client/common/parsed_json.h"
#include "youtube_client/common/media_type.h"
#include "youtube_client/videos/streams/audio_track.h"
#include "youtube_client/videos/streams/fragment.h"
#include "youtube_client/videos/streams/stream_source.h"

namespace zorbel {

class StreamInfoProvider {
public:
    virtual ~StreamInfoProvider() = default;

    virtual StreamSource source() const = 0;
    virtual int tag() const = 0;
    virtual QString url() const = 0;
    virtual std::optional<qint64> contentLength() const { return std::nullopt; }
    virtual std::optional<qint64> bitrate() const { return std::nullopt; }
    virtual QString container() const = 0;
    virtual std::optional<QString> audioCodec() const = 0;
    virtual std::optional<QString> videoCodec() const = 0;
    virtual std::optional<QString> qualityLabel() const = 0;
    virtual std::optional<int> videoWidth() const = 0;
    virtual std::optional<int> videoHeight() const = 0;
    virtual std::optional<int> framerate() const = 0;
    virtual MediaType codec() const = 0;
    virtual std::optional<QList<Fragment>> fragments() const { return std::nullopt; }
    virtual std::optional<AudioTrack> audioTrack() const { return std::nullopt; }
    virtual std::optional<int> audioItag() const { return std::nullopt; }
    virtual bool isHlsAudioOnly() const { return false; }
    virtual bool isHlsVideoOnly() const { return false; }
};

// The provider of one format object of the player response ("formats" -> muxed,
// "adaptiveFormats" -> adaptive). Each property is computed on first use and kept; a property whose
// computation fails is computed again (and fails again) when next asked for. The provider reads
// `format` in place and keeps `document`, the decoded answer that holds it, alive.
std::shared_ptr<StreamInfoProvider> playerFormatStreamInfo(std::shared_ptr<const ParsedJson> document, const ParsedJson &format,
                                                           StreamSource source);

} // namespace zorbel
