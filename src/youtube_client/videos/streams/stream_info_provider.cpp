/*
 * Reads one format object of a player response and answers questions about that stream through the
 * StreamInfoProvider interface. Getters that parse or search for their value store it in a mutable
 * field on the first call and return the stored copy afterwards; the plain look-ups, such as the
 * bitrate and the picture size, go to the JSON each time. The media type is the centre: the
 * container, both codec getters and the audio-only test start from codec(), and contentLength()
 * may fall back on url(). Callers get the class only through the factory function at the end.
 */
#include "youtube_client/videos/streams/stream_info_provider.h"

#include <QRegularExpression>

#include "youtube_client/extensions/helpers_extension.h"

namespace zorbel {

namespace {

class PlayerFormatStreamInfo final : public StreamInfoProvider {
public:
    // `format` must lie inside `document`: it is kept as a reference, and only the shared pointer
    // keeps its memory alive.
    PlayerFormatStreamInfo(std::shared_ptr<const ParsedJson> document, const ParsedJson &format, StreamSource source)
        : _document(std::move(document)), _root(format), _source(source) {}

    StreamSource source() const override { return _source; }

    int tag() const override {
        // A format without an itag gets tag 0, which is stored like a real one.
        if (!_tag) _tag = int(getT<qint64>(_root, "itag").value_or(0));
        return *_tag;
    }

    QString url() const override {
        if (!_url) {
            std::optional<QString> url = getT<QString>(_root, "url");
            if (!url) {
                // Some formats carry no plain url but a query string under "cipher" or
                // "signatureCipher", with the address as its "url" parameter. The keys are tried
                // in turn, and each step runs only while no address has been found.
                if (auto cipher = getT<QString>(_root, "cipher")) url = queryParameter(*cipher, QStringLiteral("url"));
            }
            if (!url) {
                if (auto cipher = getT<QString>(_root, "signatureCipher")) url = queryParameter(*cipher, QStringLiteral("url"));
            }
            // When no key gives an address, the stored value is an empty string, so the search is
            // not repeated.
            _url = url.value_or(QString());
        }
        return *_url;
    }

    MediaType codec() const override {
        if (!_codec) {
            auto mime = getT<QString>(_root, "mimeType");
            // Without a mimeType the stream counts as application/octet-stream, so isAudioOnly()
            // is false and container() gives "octet-stream".
            _codec = mime ? MediaType::parse(*mime) : MediaType(QStringLiteral("application"), QStringLiteral("octet-stream"));
        }
        return *_codec;
    }

    std::optional<QString> audioCodec() const override {
        if (!_audioCodec) {
            const auto codecs = codecsText();
            std::optional<QString> result;
            // An audio stream's codecs text is taken whole. Otherwise audio is present only if the
            // list has two or more entries, and the last one is it: "avc1.42001e, mp4a.40.2" gives
            // "mp4a.40.2", while "avc1.42001e" alone gives none.
            if (isAudioOnly()) {
                result = codecs;
            } else if (codecs) {
                const QStringList parts = codecs->split(QLatin1Char(','));
                if (parts.size() >= 2) result = parts.last().trimmed();
            }
            _audioCodec = result;
        }
        return *_audioCodec;
    }

    std::optional<QString> videoCodec() const override {
        if (!_videoCodec) {
            const auto codecs = codecsText();
            std::optional<QString> result;
            if (!isAudioOnly() && codecs) {
                const QString first = codecs->split(QLatin1Char(',')).first().trimmed();
                // Splitting an empty text still gives one empty entry, so first() is valid but its
                // result has to be tested.
                if (!first.isEmpty()) result = first;
            }
            _videoCodec = result;
        }
        return *_videoCodec;
    }

    std::optional<qint64> contentLength() const override {
        if (!_contentLength) {
            std::optional<QString> text = getT<QString>(_root, "contentLength");
            if (!text) {
                // Used only when the contentLength key is absent. The name must follow ? or &, so
                // "&clen=12345" gives 12345 but "&xclen=12345" does not match.
                static const QRegularExpression clen(QStringLiteral(R"([\?&]clen=(\d+))"));
                const auto m = clen.match(url());
                if (m.hasMatch()) text = m.captured(1);
            }
            _contentLength = text ? tryParseInteger(*text) : std::nullopt;
        }
        return *_contentLength;
    }

    std::optional<qint64> bitrate() const override { return getT<qint64>(_root, "bitrate"); }
    QString container() const override { return codec().subtype(); }
    std::optional<int> videoWidth() const override { return intKey("width"); }
    std::optional<int> videoHeight() const override { return intKey("height"); }
    std::optional<int> framerate() const override { return intKey("fps"); }
    // A missing label comes back as an empty string inside a filled optional, so test the text and
    // not has_value().
    std::optional<QString> qualityLabel() const override { return getT<QString>(_root, "qualityLabel").value_or(QString()); }

    std::optional<AudioTrack> audioTrack() const override {
        if (!_audioTrack) {
            std::optional<AudioTrack> track;
            if (_root.is_object() && _root.contains("audioTrack")) {
                auto name = getJson<QString>(_root, QStringLiteral("audioTrack/displayName"));
                auto id = getJson<QString>(_root, QStringLiteral("audioTrack/id"));
                auto isDefault = getJson<bool>(_root, QStringLiteral("audioTrack/audioIsDefault"));
                // All three fields are needed; a track with one of them missing is reported as no
                // track.
                if (name && id && isDefault) track = AudioTrack(*name, *id, *isDefault);
            }
            _audioTrack = track;
        }
        return *_audioTrack;
    }

private:
    // The "codecs" parameter of the media type, lower-cased.
    std::optional<QString> codecsText() const {
        auto codecs = codec().parameter(QStringLiteral("codecs"));
        if (codecs) return codecs->toLower();
        return std::nullopt;
    }
    bool isAudioOnly() const { return codec().type() == QLatin1String("audio"); }
    std::optional<int> intKey(const char *key) const {
        auto v = getT<qint64>(_root, key);
        if (!v) return std::nullopt;
        return int(*v);
    }

    std::shared_ptr<const ParsedJson> _document;
    const ParsedJson &_root; // inside _document
    StreamSource _source;
    // Computed values; an outer empty optional means "not computed yet".
    mutable std::optional<int> _tag;
    mutable std::optional<QString> _url;
    mutable std::optional<MediaType> _codec;
    // The outer optional tells whether the work was done, the inner one whether a value exists, so
    // "no audio codec" is remembered too.
    mutable std::optional<std::optional<QString>> _audioCodec;
    mutable std::optional<std::optional<QString>> _videoCodec;
    mutable std::optional<std::optional<qint64>> _contentLength;
    mutable std::optional<std::optional<AudioTrack>> _audioTrack;
};

} // namespace

std::shared_ptr<StreamInfoProvider> playerFormatStreamInfo(std::shared_ptr<const ParsedJson> document, const ParsedJson &format,
                                                           StreamSource source) {
    return std::make_shared<PlayerFormatStreamInfo>(std::move(document), format, source);
}

} // namespace zorbel
