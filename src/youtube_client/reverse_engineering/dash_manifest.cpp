#include "youtube_client/reverse_engineering/dash_manifest.h"

#include <QRegularExpression>

#include <limits>

#include "youtube_client/common/errors.h"
#include "youtube_client/extensions/helpers_extension.h"

namespace zorbel {

namespace {

const QRegularExpression &absoluteUrl() {
    static const QRegularExpression re(QStringLiteral("^https?://"));
    return re;
}

class DashStreamInfo final : public StreamInfoProvider {
public:
    DashStreamInfo(int tag, QString url, MediaType codec, std::optional<int> width, std::optional<int> height,
                   std::optional<int> framerate, QList<Fragment> fragments)
        : _tag(tag), _url(std::move(url)), _codec(std::move(codec)), _width(width), _height(height), _framerate(framerate),
          _fragments(std::move(fragments)) {}

    StreamSource source() const override { return StreamSource::dash; }
    int tag() const override { return _tag; }
    QString url() const override { return _url; }
    QString container() const override { return _codec.subtype(); }
    std::optional<QString> audioCodec() const override {
        if (isAudio()) return _codec.subtype();
        return std::nullopt;
    }
    std::optional<QString> videoCodec() const override {
        if (isAudio()) return std::nullopt;
        return _codec.subtype();
    }
    std::optional<QString> qualityLabel() const override { return QStringLiteral("DASH"); }
    std::optional<int> videoWidth() const override { return _width; }
    std::optional<int> videoHeight() const override { return _height; }
    std::optional<int> framerate() const override { return _framerate; }
    MediaType codec() const override { return _codec; }
    std::optional<QList<Fragment>> fragments() const override { return _fragments; }

private:
    bool isAudio() const { return _codec.type() == QLatin1String("audio"); }

    int _tag;
    QString _url;
    MediaType _codec;
    std::optional<int> _width, _height, _framerate;
    QList<Fragment> _fragments;
};

// The trimmed text of a direct BaseURL child when it is an absolute http(s) address.
std::optional<QString> absoluteBaseUrl(const XmlElement *element) {
    if (!element) return std::nullopt;
    const XmlElement *base = element->firstChild(QStringLiteral("BaseURL"));
    if (!base) return std::nullopt;
    const QString text = base->text().trimmed();
    if (!absoluteUrl().match(text).hasMatch()) return std::nullopt;
    return text;
}

// An attribute of the representation, else of its set: the set's attributes with the
// representation's replacing those of the same name, looked up without building the collection.
std::optional<QString> find(const XmlElement &set, const XmlElement &representation, const char *name) {
    const QString key = QString::fromLatin1(name);
    if (auto own = representation.attribute(key)) return own;
    return set.attribute(key);
}

// What one reading may cost. Nested periods and adaptation sets are read "at any depth", so one
// Representation can be met once per enclosing set; every meeting, segment and fragment is counted
// against a budget, and the providers of one manifest are capped.
void spend(qint64 *budget, qint64 units) {
    if (!budget) return;
    *budget -= units;
    if (*budget < 0) throw FormatException(QStringLiteral("DASH manifest too large to read"));
}

std::optional<int> optionalInt(const std::optional<QString> &text) {
    if (!text) return std::nullopt;
    auto v = tryParseInteger(*text);
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
    return int(*v);
}

} // namespace

QString DashManifest::notImplementedMessage() {
    return QStringLiteral("This kind of DASH Stream is not yet implemented. Please open a new issue on this project GitHub.");
}

DashManifest DashManifest::parse(const QString &text) { return DashManifest(XmlDocument::parse(text)); }

std::vector<std::shared_ptr<StreamInfoProvider>> DashManifest::streams() const {
    if (!_streams) _streams = parseMDP(*_document);
    return *_streams;
}

std::vector<std::shared_ptr<StreamInfoProvider>> DashManifest::parseMDP(const XmlDocument &document) {
    std::vector<std::shared_ptr<StreamInfoProvider>> result;
    qint64 budget = kMaxWork;
    const XmlElement &root = document.root();
    for (const XmlElement *period : document.findAllElements(QStringLiteral("Period"))) {
        spend(&budget, 1);
        const MsInfo periodInfo = extractMultiSegmentInfo(*period, MsInfo{}, &budget);
        for (const XmlElement *set : period->descendants(QStringLiteral("AdaptationSet"))) {
            spend(&budget, 1);
            if (set->firstChild(QStringLiteral("ContentProtection"))) continue;
            const MsInfo setInfo = extractMultiSegmentInfo(*set, periodInfo, &budget);
            for (const XmlElement *representation : set->descendants(QStringLiteral("Representation"))) {
                spend(&budget, 1);
                if (representation->firstChild(QStringLiteral("ContentProtection"))) continue;

                const auto mimeType = find(*set, *representation, "mimeType");
                if (!mimeType) throw MissingValueError(QStringLiteral("DASH Representation without mimeType"));
                MediaType codec = MediaType::parse(*mimeType);
                if (codec.type() != QLatin1String("video") && codec.type() != QLatin1String("audio")) continue;

                std::optional<QString> baseUrl;
                for (const XmlElement *level : {representation, set, period, &root}) {
                    baseUrl = absoluteBaseUrl(level);
                    if (baseUrl) break;
                }
                if (!baseUrl) throw UnimplementedError(notImplementedMessage());

                const MsInfo info = extractMultiSegmentInfo(*representation, setInfo, &budget);
                QList<Fragment> fragments;
                if (info.segmentUrls && info.segmentTimeline) {
                    QList<Fragment> segments;
                    qsizetype i = 0;
                    for (const S &s : *info.segmentTimeline) {
                        spend(&budget, 1);
                        for (qint64 n = 0; n <= s.r; ++n) {
                            spend(&budget, 1);
                            if (i >= info.segmentUrls->size())
                                throw RangeError(QStringLiteral("DASH SegmentTimeline counts more segments than the SegmentList holds"));
                            const QString &segment = info.segmentUrls->at(i);
                            if (absoluteUrl().match(segment).hasMatch()) throw UnimplementedError(notImplementedMessage());
                            segments.append(Fragment(segment));
                            ++i;
                        }
                    }
                    if (info.initializationUrl) fragments.append(Fragment(*info.initializationUrl));
                    fragments.append(segments);
                }

                const auto id = find(*set, *representation, "id");
                if (!id) throw MissingValueError(QStringLiteral("DASH Representation without id"));
                const qint64 tag = parseInteger(*id);
                if (tag < std::numeric_limits<int>::min() || tag > std::numeric_limits<int>::max())
                    throw FormatException(QStringLiteral("DASH Representation id out of range"), *id);

                if (result.size() >= std::size_t(kMaxStreams))
                    throw FormatException(QStringLiteral("DASH manifest with more than %1 streams").arg(kMaxStreams));
                result.push_back(std::make_shared<DashStreamInfo>(
                    int(tag), *baseUrl, std::move(codec), optionalInt(find(*set, *representation, "width")),
                    optionalInt(find(*set, *representation, "height")), optionalInt(find(*set, *representation, "frameRate")),
                    std::move(fragments)));
            }
        }
    }
    return result;
}

QList<DashManifest::Rendition> DashManifest::renditions(const QUrl &documentUrl) const {
    QList<Rendition> result;
    qint64 budget = kMaxWork;
    const XmlElement &root = _document->root();
    // The address a level's BaseURL gives, resolved against the one above it.
    const auto below = [](const QUrl &above, const XmlElement &level) {
        const XmlElement *base = level.firstChild(QStringLiteral("BaseURL"));
        if (!base) return above;
        return above.resolved(QUrl(base->text().trimmed()));
    };
    const QUrl rootUrl = below(documentUrl, root);
    for (const XmlElement *period : _document->findAllElements(QStringLiteral("Period"))) {
        spend(&budget, 1);
        const QUrl periodUrl = below(rootUrl, *period);
        for (const XmlElement *set : period->descendants(QStringLiteral("AdaptationSet"))) {
            spend(&budget, 1);
            if (set->firstChild(QStringLiteral("ContentProtection"))) continue;
            const QUrl setUrl = below(periodUrl, *set);
            for (const XmlElement *representation : set->descendants(QStringLiteral("Representation"))) {
                spend(&budget, 1);
                if (representation->firstChild(QStringLiteral("ContentProtection"))) continue;
                const auto mimeType = find(*set, *representation, "mimeType");
                if (!mimeType) continue;
                QString kind;
                try {
                    kind = MediaType::parse(*mimeType).type();
                } catch (const FormatException &) {
                    continue; // one Representation the reader cannot use
                }
                const bool audio = kind == QLatin1String("audio");
                if (!audio && kind != QLatin1String("video")) continue;
                const QUrl url = below(setUrl, *representation);
                const QString scheme = url.scheme().toLower();
                if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
                    continue;
                if (result.size() >= kMaxStreams)
                    throw FormatException(QStringLiteral("DASH manifest with more than %1 streams").arg(kMaxStreams));
                Rendition r;
                r.url = url.toString(QUrl::FullyEncoded);
                r.isAudio = audio;
                r.codecs = find(*set, *representation, "codecs");
                r.width = optionalInt(find(*set, *representation, "width"));
                r.height = optionalInt(find(*set, *representation, "height"));
                if (const auto bandwidth = find(*set, *representation, "bandwidth")) r.bandwidth = tryParseInteger(*bandwidth);
                result.append(std::move(r));
            }
        }
    }
    return result;
}

DashManifest::MsInfo DashManifest::extractMultiSegmentInfo(const XmlElement &element, const MsInfo &parent, qint64 *budget) {
    MsInfo info = parent;
    const XmlElement *segmentList = element.firstChild(QStringLiteral("SegmentList"));
    if (!segmentList) return info;
    if (auto timeline = extractSegmentTimeline(*segmentList)) {
        spend(budget, timeline->size());
        info.segmentTimeline = std::move(timeline);
    }
    info.initializationUrl.reset();
    if (const XmlElement *init = segmentList->firstChild(QStringLiteral("Initialization")))
        info.initializationUrl = init->attribute(QStringLiteral("sourceURL"));
    const auto segmentUrls = segmentList->descendants(QStringLiteral("SegmentURL"));
    if (segmentUrls.empty()) return info;
    spend(budget, qint64(segmentUrls.size()));
    QStringList urls;
    for (const XmlElement *segment : segmentUrls) {
        auto media = segment->attribute(QStringLiteral("media"));
        if (!media) throw MissingValueError(QStringLiteral("DASH SegmentURL without media"));
        urls.append(*media);
    }
    info.segmentUrls = std::move(urls);
    return info;
}

std::optional<DashManifest::SegmentTimeline> DashManifest::extractSegmentTimeline(const XmlElement &segmentList) {
    const XmlElement *timeline = segmentList.firstChild(QStringLiteral("SegmentTimeline"));
    if (!timeline) return std::nullopt;
    SegmentTimeline entries;
    for (const XmlElement *s : timeline->descendants(QStringLiteral("S"))) {
        parseInteger(s->attribute(QStringLiteral("d")).value_or(QStringLiteral("0"))); // must be a number; not used
        entries.append(S{parseInteger(s->attribute(QStringLiteral("r")).value_or(QStringLiteral("0")))});
    }
    return entries;
}

} // namespace zorbel
