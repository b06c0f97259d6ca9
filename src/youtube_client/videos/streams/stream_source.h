#pragma once

#include <QString>

#include <optional>

namespace zorbel {

// Where a stream description comes from: the player response's "formats" list (muxed), its
// "adaptiveFormats" list (adaptive), a DASH manifest or an HLS playlist.
enum class StreamSource { muxed, adaptive, dash, hls };

inline QString toString(StreamSource source) {
    switch (source) {
    case StreamSource::muxed: return QStringLiteral("muxed");
    case StreamSource::adaptive: return QStringLiteral("adaptive");
    case StreamSource::dash: return QStringLiteral("dash");
    case StreamSource::hls: return QStringLiteral("hls");
    }
    return {};
}

// "StreamSource.dash"
inline QString streamSourceText(StreamSource source) { return QStringLiteral("StreamSource.") + toString(source); }

inline std::optional<StreamSource> streamSourceFromString(const QString &name) {
    for (StreamSource s : {StreamSource::muxed, StreamSource::adaptive, StreamSource::dash, StreamSource::hls})
        if (toString(s) == name) return s;
    return std::nullopt;
}

} // namespace zorbel
