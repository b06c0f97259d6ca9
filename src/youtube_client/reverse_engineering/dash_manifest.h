#pragma once

// Reads the streams of a DASH manifest (MPD). Addresses come from an absolute BaseURL; segmented
// streams list their segments one by one (SegmentList with SegmentURL entries and a
// SegmentTimeline). Segment templates are not read. The reader makes no requests.

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

#include "youtube_client/common/xml_element.h"
#include "youtube_client/videos/streams/stream_info_provider.h"

namespace zorbel {

class DashManifest {
public:
    // One S entry of a SegmentTimeline: its repeat count r.
    struct S {
        qint64 r = 0;
    };
    using SegmentTimeline = QList<S>;

    // Segment information, handed down from Period to AdaptationSet to Representation.
    struct MsInfo {
        std::optional<QString> initializationUrl;
        std::optional<SegmentTimeline> segmentTimeline;
        std::optional<QStringList> segmentUrls;
        std::optional<QList<Fragment>> fragments;
    };

    // A manifest that gives more stream providers than this fails the reading (FormatException):
    // each provider may cost a request later.
    static constexpr int kMaxStreams = 1000;
    // The work one reading may do, counted in representations met (once per enclosing set),
    // segment URLs, timeline entries and fragments; past it the reading fails (FormatException).
    static constexpr qint64 kMaxWork = 4000000;

    // One whole-file Representation of an on-demand manifest, as video sites serve their renditions:
    // each file is fetched whole from its address.
    struct Rendition {
        QString url;                    // absolute http(s) address
        bool isAudio = false;           // audio, else video
        std::optional<QString> codecs;  // the "codecs" attribute ("avc1.4d401f", "mp4a.40.2")
        std::optional<int> width, height;
        std::optional<qint64> bandwidth; // bits per second
    };

    // Parses the text as XML (FormatException when it is not well-formed); nothing else yet.
    static DashManifest parse(const QString &text);

    // The stream providers of every usable Representation, read on first use and kept. A failed
    // reading keeps nothing: the next call reads the document again.
    std::vector<std::shared_ptr<StreamInfoProvider>> streams() const;

    // The video and audio Representations of the manifest, in document order, for a manifest that
    // was fetched from `documentUrl`: each address is the chain of BaseURLs from the MPD element down
    // to the Representation, each resolved against the one above it and the outermost against
    // `documentUrl` (relative addresses as sites write them). A Representation without a mime type
    // (its own or its set's), or whose address is no http(s) one, is left out; protected sets and
    // Representations too. Fails with FormatException past kMaxStreams renditions or kMaxWork.
    QList<Rendition> renditions(const QUrl &documentUrl) const;

    static std::vector<std::shared_ptr<StreamInfoProvider>> parseMDP(const XmlDocument &document);
    // `budget`, when given, is the work left to the reading (see kMaxWork); it is lowered by the
    // segments read, and the reading fails with FormatException when it runs out.
    static MsInfo extractMultiSegmentInfo(const XmlElement &element, const MsInfo &parent, qint64 *budget = nullptr);
    static std::optional<SegmentTimeline> extractSegmentTimeline(const XmlElement &segmentList);

    // The message of the failure for addresses the reader does not handle.
    static QString notImplementedMessage();

private:
    explicit DashManifest(std::shared_ptr<XmlDocument> document) : _document(std::move(document)) {}

    std::shared_ptr<XmlDocument> _document;
    mutable std::optional<std::vector<std::shared_ptr<StreamInfoProvider>>> _streams;
};

} // namespace zorbel
