/*
 * Turns an HLS master playlist into stream descriptions in two steps. Parsing keeps each rendition
 * or variant as its written attributes plus a URL; building the streams later interprets both, so
 * an unreadable tag or byte length shows up only in that second step. Lengths come from segments
 * of the URL path, while codecs, size and frame rate come from the attributes. A broken entry
 * throws instead of being dropped, so it fails the whole call.
 */
#include "youtube_client/reverse_engineering/hls_manifest.h"

#include <QRegularExpression>
#include <QStringList>

#include <cmath>
#include <limits>

#include "media/hls_playlist_reader.h"
#include "youtube_client/common/errors.h"
#include "youtube_client/extensions/helpers_extension.h"
#include "youtube_client/youtube_logging.h"

namespace zorbel {

namespace {

// A plain value holder that HlsManifest::streams fills field by field before handing it out
// through the StreamInfoProvider interface. Content length and bitrate are never absent here: an
// unknown value reads as 0, so callers can't tell the two apart.
class HlsStreamInfoProvider final : public StreamInfoProvider {
public:
    int tag_ = 0;
    QString url_;
    std::optional<QString> audioCodec_, videoCodec_;
    std::optional<QString> qualityLabel_;
    std::optional<int> width_, height_, framerate_;
    qint64 contentLength_ = 0;
    qint64 bitrate_ = 0;
    bool audioOnly_ = false, videoOnly_ = false;
    std::optional<int> audioItag_;

    StreamSource source() const override { return StreamSource::hls; }
    int tag() const override { return tag_; }
    QString url() const override { return url_; }
    std::optional<qint64> contentLength() const override { return contentLength_; }
    std::optional<qint64> bitrate() const override { return bitrate_; }
    QString container() const override { return QStringLiteral("m3u8"); }
    std::optional<QString> audioCodec() const override { return audioCodec_; }
    std::optional<QString> videoCodec() const override { return videoCodec_; }
    std::optional<QString> qualityLabel() const override { return qualityLabel_; }
    std::optional<int> videoWidth() const override { return width_; }
    std::optional<int> videoHeight() const override { return height_; }
    std::optional<int> framerate() const override { return framerate_; }
    MediaType codec() const override {
        // Audio goes first, then video, joined by a comma. With no codec known the "codecs"
        // parameter is still present, with an empty value.
        QStringList codecs;
        if (audioCodec_) codecs << *audioCodec_;
        if (videoCodec_) codecs << *videoCodec_;
        return MediaType(QStringLiteral("application"), QStringLiteral("vnd.apple.mpegurl"),
                         {{QStringLiteral("codecs"), codecs.join(QLatin1Char(','))}});
    }
    std::optional<int> audioItag() const override { return audioItag_; }
    bool isHlsAudioOnly() const override { return audioOnly_; }
    bool isHlsVideoOnly() const override { return videoOnly_; }
};

std::optional<int> toInt(const std::optional<qint64> &v) {
    // The range is checked on the 64-bit value before the cast, because a cast of a larger number
    // would silently change it. Out of range therefore counts as absent.
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
    return int(*v);
}

// Missing text, text that is no integer and a number outside int all give the same absent result,
// for attributes a stream can do without.
std::optional<int> optionalInt(const std::optional<QString> &text) {
    if (!text) return std::nullopt;
    return toInt(tryParseInteger(*text));
}

// The strict counterpart of optionalInt, used for the stream tag: what would be absent there
// throws here.
int requiredInt(const QString &text) {
    auto v = toInt(tryParseInteger(text));
    if (!v) throw FormatException(QStringLiteral("Invalid integer"), text);
    return *v;
}

// The text without its first and last character (the quotes of an attribute value).
QString unquote(const QString &value, const char *what) {
    // Two characters are the minimum, so `""` gives an empty text and a single character throws.
    // The characters cut off are not compared with a quote.
    if (value.size() < 2) throw RangeError(QStringLiteral("HLS attribute %1 too short to be quoted: %2").arg(QLatin1String(what), value));
    return value.mid(1, value.size() - 2);
}

// The percent-decoded segment after the first segment that is exactly `name`, or absent.
std::optional<QString> segmentAfter(const QStringList &segments, const QString &name) {
    const qsizetype at = segments.indexOf(name);
    if (at < 0) return std::nullopt;
    // A name in last place has no value after it and throws, unlike a name that does not occur at
    // all. In ".../itag/234/..." the name "itag" gives "234".
    if (at + 1 >= segments.size()) throw RangeError(QStringLiteral("HLS URL ends with the segment \"%1\"").arg(name));
    // The segment is returned as it stands in the list; the callers that read byte lengths decode
    // it themselves with decodeUriComponent.
    return segments[at + 1];
}

// Takes the digits after the first "clen=" in an already decoded part, so "clen=1000;dur=8.0"
// gives 1000. A part without it throws, since the length has no other source.
qint64 byteLength(const QString &part) {
    static const QRegularExpression clen(QStringLiteral(R"(clen=(\d+))"));
    const auto m = clen.match(part);
    if (!m.hasMatch()) throw MissingValueError(QStringLiteral("HLS stream part without clen: ") + part);
    return parseInteger(m.captured(1));
}

} // namespace

HlsManifest HlsManifest::parse(const QString &text) {
    HlsManifest manifest;
    // The reading starts after the first line, from the second on, that begins with
    // "#EXT-X-INDEPENDENT-SEGMENTS", or at the first line.
    QStringView lines = QStringView(text).trimmed();
    if (const qsizetype marker = lines.indexOf(QLatin1String("\n#EXT-X-INDEPENDENT-SEGMENTS")); marker >= 0) {
        // The match begins at the line feed before the marker line. Searching from marker + 1
        // steps over it and finds the end of the marker line; without the + 1 that line itself
        // would be read as an entry line.
        const qsizetype next = lines.indexOf(QLatin1Char('\n'), marker + 1);
        if (next < 0) return manifest; // nothing after it
        lines = lines.mid(next + 1);
    }
    using Kind = hls::MasterEntry::Kind;
    hls::forEachMasterEntry(lines, hls::MasterLines::asSent, [&manifest](const hls::MasterEntry &entry) {
        // Unknown lines leave before the limit is tested and so don't count towards it. With
        // kMaxEntries at 1000, the 1000th entry is still stored and the 1001st throws.
        if (entry.kind == Kind::other) {
            qCWarning(lcYoutubeHlsManifest).noquote() << QStringLiteral("Unknown HLS line: ") + entry.line.toString();
            return;
        }
        // Only the two entry lines use their attributes.
        if (manifest._entries.size() >= std::size_t(kMaxEntries))
            throw FormatException(QStringLiteral("HLS playlist with more than %1 entries").arg(kMaxEntries));
        QHash<QString, QString> params = hls::attributesAsWritten(entry.line);
        if (entry.kind == Kind::rendition) {
            const auto uri = params.constFind(QStringLiteral("URI"));
            if (uri == params.constEnd())
                throw MissingValueError(QStringLiteral("#EXT-X-MEDIA line without URI: ") + entry.line.toString());
            // The URL has to be taken out before params is moved into the entry, because `uri`
            // points into that hash.
            const QString url = unquote(*uri, "URI");
            manifest._entries.push_back(Entry{std::move(params), url});
            return;
        }
        // A variant has its URL on a line of its own, without quotes, so nothing is stripped here
        // as it is for a rendition.
        if (!entry.uri) throw RangeError(QStringLiteral("#EXT-X-STREAM-INF line without a URL after it"));
        manifest._entries.push_back(Entry{std::move(params), entry.uri->toString()});
    });
    return manifest;
}

std::vector<std::shared_ptr<StreamInfoProvider>> HlsManifest::streams() const {
    std::vector<std::shared_ptr<StreamInfoProvider>> result;
    for (const Entry &entry : _entries) {
        const auto type = entry.params.constFind(QStringLiteral("TYPE"));
        // Entries without TYPE pass, and of those with one only AUDIO does. The value is compared
        // as written, so a quoted "AUDIO" would not match.
        if (type != entry.params.constEnd() && *type != QLatin1String("AUDIO")) continue;
        auto p = std::make_shared<HlsStreamInfoProvider>();
        p->url_ = entry.url;

        const QStringList segments = entry.url.split(QLatin1Char('/'));
        // Without an "itag" segment, the text before the first slash must itself be the number. An
        // absolute URL then throws, because its first segment is the scheme.
        if (auto itag = segmentAfter(segments, QStringLiteral("itag"))) p->tag_ = requiredInt(*itag);
        else p->tag_ = requiredInt(segments.first());

        auto param = [&entry](const char *name) -> std::optional<QString> {
            const auto it = entry.params.constFind(QLatin1String(name));
            if (it == entry.params.constEnd()) return std::nullopt;
            return *it;
        };

        const auto bandwidthText = param("BANDWIDTH");
        const std::optional<qint64> bandwidth = bandwidthText ? tryParseInteger(*bandwidthText) : std::nullopt;

        if (auto codecs = param("CODECS")) {
            // The quotes must go before the split, or they would stick to the first and last
            // codec. Position alone decides the roles: "mp4a.40.2,avc1.4d401f" gives mp4a.40.2 as
            // audio and avc1.4d401f as video.
            const QStringList parts = QString(*codecs).remove(QLatin1Char('"')).split(QLatin1Char(','));
            p->audioCodec_ = parts.first();
            p->videoCodec_ = parts.last();
        }

        if (auto resolution = param("RESOLUTION")) {
            const QStringList parts = resolution->split(QLatin1Char('x'));
            if (parts.size() < 2) throw RangeError(QStringLiteral("HLS RESOLUTION without \"x\": ") + *resolution);
            // Either side may be unreadable without failing the entry; the label then shows "null"
            // in its place. A value of 1920x1080 gives 1920, 1080 and the label "1920x1080".
            p->width_ = optionalInt(parts[0]);
            p->height_ = optionalInt(parts[1]);
            const auto text = [](const std::optional<int> &v) { return v ? QString::number(*v) : QStringLiteral("null"); };
            p->qualityLabel_ = text(p->width_) + QLatin1Char('x') + text(p->height_);
        }

        p->framerate_ = optionalInt(param("FRAME-RATE"));
        if (auto audio = param("AUDIO")) p->audioItag_ = optionalInt(unquote(*audio, "AUDIO"));

        std::optional<qint64> audioLength, videoLength, partBitrate;
        if (auto audioPart = segmentAfter(segments, QStringLiteral("sgoap"))) {
            const QString decoded = decodeUriComponent(*audioPart);
            audioLength = byteLength(decoded);
            // Without a readable BANDWIDTH the rate is worked out from the audio part:
            // clen=1000000 and dur=100.0 give 10000 bytes per second, stored as 80000 bits per
            // second. The pattern requires a decimal point in the duration.
            if (!bandwidth) {
                static const QRegularExpression dur(QStringLiteral(R"(dur=(\d+\.\d+))"));
                const auto m = dur.match(decoded);
                if (!m.hasMatch()) throw MissingValueError(QStringLiteral("HLS audio part without dur: ") + decoded);
                const double seconds = m.captured(1).toDouble();
                const double bytesPerSecond = double(*audioLength) / seconds;
                // A duration of zero makes the division infinite or NaN, which is caught here. The
                // bound also keeps both llround and the multiplication by 8 within 64 bits: 1e17
                // times 8 is 8e17.
                if (!std::isfinite(bytesPerSecond) || std::fabs(bytesPerSecond) > 1e17)
                    throw FormatException(QStringLiteral("HLS audio part with an unusable duration"), decoded);
                partBitrate = qint64(std::llround(bytesPerSecond)) * 8;
            } else {
                partBitrate = bandwidth;
            }
        }
        if (auto videoPart = segmentAfter(segments, QStringLiteral("sgovp"))) videoLength = byteLength(decodeUriComponent(*videoPart));

        // A part that is not in the URL counts as 0 bytes, so the sum is the length of whichever
        // parts exist.
        if (__builtin_add_overflow(audioLength.value_or(0), videoLength.value_or(0), &p->contentLength_))
            throw FormatException(QStringLiteral("HLS stream parts longer than 2^63 bytes together"), entry.url);
        p->bitrate_ = partBitrate ? *partBitrate : bandwidth.value_or(0);
        // The flags follow from which length was found, not from the codecs. With only an audio
        // part the first is true, with only a video part the second, and with neither part both
        // are.
        p->audioOnly_ = !videoLength;
        p->videoOnly_ = !audioLength;
        result.push_back(std::move(p));
    }
    return result;
}

} // namespace zorbel
