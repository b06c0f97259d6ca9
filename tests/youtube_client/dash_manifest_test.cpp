/*
 * Feeds manifest text, from fixture files or built in place, to DashManifest::parse and checks the
 * two readings of the result: streams(), which wants numeric ids and absolute addresses, and
 * renditions(), which resolves relative addresses against the one it is given. Malformed XML is
 * refused by parse(), while kinds of manifest that are not implemented pass parse() and fail in
 * streams(). The two readings treat bad input differently: streams() throws for the whole manifest
 * where renditions() leaves the representation out. The fixtures are found through
 * ZORBEL_SOURCE_DIR, which has to be set before the tests run.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "youtube_client/common/errors.h"
#include "youtube_client/reverse_engineering/dash_manifest.h"

using namespace zorbel;

namespace {

// Throws when the file can't be opened, so a wrong path shows up as such and not as a parse
// failure on empty text. With ZORBEL_SOURCE_DIR unset the path starts at "/tests", and the message
// shows that.
QString fixture(const char *name) {
    const QString path = qEnvironmentVariable("ZORBEL_SOURCE_DIR") + QStringLiteral("/tests/youtube_client/fixtures/") + QString::fromUtf8(name);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("missing fixture " + path.toStdString());
    return QString::fromUtf8(f.readAll());
}

// Keeps the order of the streams, so one comparison against a list of tags checks their number,
// their order and which ones were skipped.
QList<int> tags(const std::vector<std::shared_ptr<StreamInfoProvider>> &streams) {
    QList<int> out;
    for (const auto &s : streams) out << s->tag();
    return out;
}

// An absent list and an empty one both come out as an empty QStringList, so a comparison with
// QStringList() accepts either.
QStringList paths(const std::optional<QList<Fragment>> &fragments) {
    QStringList out;
    if (fragments)
        for (const Fragment &f : *fragments) out << f.path();
    return out;
}

// A one-representation manifest with the given inner XML of its Representation.
QString single(const QString &attributes, const QString &inner = QStringLiteral("<BaseURL>https://x.test/</BaseURL>")) {
    // The set supplies video/mp4, so a test has to give at least an id and may override the type
    // through the attributes. The two-string form of arg() fills both places in one pass, which
    // keeps a percent sign inside the attributes from being taken for a place marker.
    return QStringLiteral("<MPD><Period><AdaptationSet mimeType=\"video/mp4\"><Representation %1>%2</Representation></AdaptationSet></Period></MPD>")
        .arg(attributes, inner);
}

TEST(DashManifest, BaseUrlsAttributesAndProviderFields) {
    const DashManifest manifest = DashManifest::parse(fixture("dash_base_urls.mpd"));
    const auto streams = manifest.streams();
    EXPECT_EQ(tags(streams), (QList<int>{140, 139, 251, 137, 136, 248})); // the text set is skipped

    // One address per tag above, in the same order: the nearest absolute BaseURL counts, going
    // from the representation to its set, the period and the root. A stream added to the fixture
    // needs its address at the same position, because the loop below uses one index for both
    // lists.
    const QStringList urls = {QStringLiteral("https://rep.test/140/"),  // the representation's own
                              QStringLiteral("https://set.test/audio/"), // relative one passed over; trimmed
                              QStringLiteral("https://set.test/audio/"), QStringLiteral("https://period.test/"),
                              QStringLiteral("https://period.test/"), QStringLiteral("https://root.test/")};
    // The tag is added to the failure message because the index alone doesn't tell which
    // representation got the wrong address.
    for (size_t i = 0; i < streams.size(); ++i) EXPECT_EQ(streams[i]->url(), urls[qsizetype(i)]) << streams[i]->tag();

    const auto &audio = streams[0];
    EXPECT_EQ(audio->source(), StreamSource::dash);
    EXPECT_EQ(audio->codec().toString(), QStringLiteral("audio/mp4")); // inherited from the set; codecs not read
    // Without codecs the subtype of the media type stands in: audio/mp4 gives the audio codec
    // "mp4" and no video codec. The video stream below mirrors this.
    EXPECT_EQ(audio->audioCodec(), QStringLiteral("mp4"));
    EXPECT_FALSE(audio->videoCodec().has_value());
    EXPECT_EQ(streams[2]->container(), QStringLiteral("webm")); // its own mimeType replaces the set's

    const auto &video = streams[3];
    EXPECT_EQ(video->container(), QStringLiteral("mp4"));
    EXPECT_EQ(video->videoCodec(), QStringLiteral("mp4"));
    EXPECT_FALSE(video->audioCodec().has_value());
    EXPECT_FALSE(video->contentLength().has_value());
    EXPECT_FALSE(video->bitrate().has_value());
    // The label is the word DASH even though the height, 1080, is known.
    EXPECT_EQ(video->qualityLabel(), QStringLiteral("DASH"));
    EXPECT_EQ(video->videoWidth(), 1920);
    EXPECT_EQ(video->videoHeight(), 1080);
    EXPECT_EQ(video->framerate(), 30);
    // A frame rate written as a fraction gives no value; it is not rounded to 30.
    EXPECT_FALSE(streams[4]->framerate().has_value()); // 30000/1001
    EXPECT_EQ(paths(video->fragments()), QStringList());
    EXPECT_FALSE(video->isHlsAudioOnly());
    EXPECT_FALSE(video->audioItag().has_value());
}

TEST(DashManifest, SegmentListsAndTimelines) {
    // The manifest is a temporary that is gone after this statement, so the streams read below
    // have to stand on their own.
    const auto streams = DashManifest::parse(fixture("dash_segments.mpd")).streams();
    // Asserted, not just expected, because the checks below index up to streams[3].
    ASSERT_EQ(tags(streams), (QList<int>{133, 134, 160, 140}));
    EXPECT_EQ(paths(streams[0]->fragments()), (QStringList{"sq/0", "sq/1", "sq/2", "sq/3"}));
    // Segment URLs under the period's timeline (r=1: two segments), no initialization of its own.
    EXPECT_EQ(paths(streams[1]->fragments()), (QStringList{"a", "b"}));
    // r=-1 counts no segment.
    EXPECT_EQ(paths(streams[2]->fragments()), (QStringList{"init", "s1", "s2"}));
    // A timeline without segment URLs gives no fragments.
    EXPECT_EQ(paths(streams[3]->fragments()), QStringList());
}

TEST(DashManifest, AnInitializationIsReplacedNotInherited) {
    // The set's list has an initialization; the first representation's own list has none, which
    // replaces it, while the second, without a list of its own, keeps the set's.
    const QString mpd = QStringLiteral(R"(<MPD><BaseURL>https://x.test/</BaseURL><Period><AdaptationSet mimeType="video/mp4">
  <SegmentList><Initialization sourceURL="set/init"/><SegmentURL media="s1"/><SegmentURL media="s2"/>
    <SegmentTimeline><S d="1" r="1"/></SegmentTimeline></SegmentList>
  <Representation id="1"><SegmentList><SegmentTimeline><S d="1"/></SegmentTimeline></SegmentList></Representation>
  <Representation id="2"/>
</AdaptationSet></Period></MPD>)");
    const auto streams = DashManifest::parse(mpd).streams();
    ASSERT_EQ(tags(streams), (QList<int>{1, 2}));
    // The representation's own timeline has one S without r, so it counts one segment. Its list
    // names no SegmentURL, and s1 is taken from the set's list: segment addresses are inherited
    // even where the initialization is not.
    EXPECT_EQ(paths(streams[0]->fragments()), (QStringList{"s1"}));
    // With r="1" the single S stands for two segments, so both of the set's addresses follow its
    // initialization.
    EXPECT_EQ(paths(streams[1]->fragments()), (QStringList{"set/init", "s1", "s2"}));
}

TEST(DashManifest, SegmentUrlsWithoutTimelineGiveNoFragments) {
    const auto &streams =
        DashManifest::parse(single(QStringLiteral("id=\"1\""), QStringLiteral("<BaseURL>https://x.test/</BaseURL><SegmentList>"
                                                                               "<Initialization sourceURL=\"sq/0\"/><SegmentURL media=\"sq/1\"/>"
                                                                               "</SegmentList>")))
            .streams();
    ASSERT_EQ(streams.size(), 1u);
    // The initialization is left out too: without a timeline neither sq/0 nor sq/1 is listed, and
    // the stream itself is still returned.
    EXPECT_EQ(paths(streams[0]->fragments()), QStringList());
}

TEST(DashManifest, ContentProtectionSkips) {
    const auto streams = DashManifest::parse(fixture("dash_protection.mpd")).streams();
    // Protected content is passed over silently: the remaining streams are returned and nothing is
    // thrown.
    EXPECT_EQ(tags(streams), (QList<int>{140, 139}));
}

TEST(DashManifest, NotImplementedKinds) {
    // Both BaseURLs, at the root and in the representation, are relative, so the search up the
    // chain finds nothing absolute to start from.
    const QString noAbsolute = QStringLiteral(
        "<MPD><BaseURL>relative/</BaseURL><Period><AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"140\">"
        "<BaseURL>rel/140/</BaseURL></Representation></AdaptationSet></Period></MPD>");
    // The base address is fine here; it is the absolute media address of the segment that isn't
    // supported.
    const QString absoluteSegment = single(
        QStringLiteral("id=\"1\""), QStringLiteral("<BaseURL>https://x.test/</BaseURL><SegmentList><SegmentURL media=\"https://y.test/1\"/>"
                                                   "<SegmentTimeline><S d=\"1\"/></SegmentTimeline></SegmentList>"));
    for (const QString &text : {noAbsolute, absoluteSegment}) {
        // Parsed outside the try block, so the error checked below can come from streams() alone;
        // an exception from parse() would fail the test.
        const DashManifest manifest = DashManifest::parse(text);
        // Caught by hand and not with EXPECT_THROW because the message is compared as well.
        try {
            manifest.streams();
            ADD_FAILURE() << "read " << text.toStdString();
        } catch (const UnimplementedError &e) {
            EXPECT_EQ(e.message(),
                      QStringLiteral("This kind of DASH Stream is not yet implemented. Please open a new issue on this project GitHub."));
        }
        EXPECT_THROW(manifest.streams(), UnimplementedError); // nothing was kept: read again, fails again
    }
}

TEST(DashManifest, FailuresOfTheWholeReading) {
    // Holds a predicate instead of a type, so that rows expecting different exception classes fit
    // in one array.
    struct Case {
        QString text;
        std::function<bool(const std::exception &)> expected;
        const char *what;
    };
    // Takes a null pointer just to deduce the exception type from it; the pointer is not
    // dereferenced. The cast is done on a pointer, so a mismatch gives null instead of throwing,
    // and a class derived from the expected one is accepted too.
    auto is = [](auto *tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        return [](const std::exception &e) { return dynamic_cast<const T *>(&e) != nullptr; };
    };
    // Each row breaks one rule in an otherwise readable manifest. In the timeline row r="1" asks
    // for two segments while one SegmentURL is listed, hence the RangeError. The last two rows
    // show that parts are read even when they lead to no fragments: a SegmentURL needs its media
    // without any timeline, and d has to be a number without any SegmentURL.
    const Case cases[] = {
        {QStringLiteral("<MPD><Period><AdaptationSet><Representation id=\"1\"><BaseURL>https://x.test/</BaseURL></Representation>"
                        "</AdaptationSet></Period></MPD>"),
         is((MissingValueError *)nullptr), "no mimeType"},
        {single(QString()), is((MissingValueError *)nullptr), "no id"},
        {single(QStringLiteral("id=\"abc\"")), is((FormatException *)nullptr), "id not a number"},
        {single(QStringLiteral("id=\"1\" mimeType=\"bad type\"")), is((FormatException *)nullptr), "mimeType not a media type"},
        {single(QStringLiteral("id=\"1\""), QStringLiteral("<BaseURL>https://x.test/</BaseURL><SegmentList><SegmentURL media=\"a\"/>"
                                                           "<SegmentTimeline><S d=\"1\" r=\"1\"/></SegmentTimeline></SegmentList>")),
         is((RangeError *)nullptr), "timeline longer than the list"},
        {single(QStringLiteral("id=\"1\""), QStringLiteral("<BaseURL>https://x.test/</BaseURL><SegmentList><SegmentURL/></SegmentList>")),
         is((MissingValueError *)nullptr), "SegmentURL without media"},
        {single(QStringLiteral("id=\"1\""), QStringLiteral("<BaseURL>https://x.test/</BaseURL><SegmentList><SegmentTimeline>"
                                                           "<S d=\"x\"/></SegmentTimeline></SegmentList>")),
         is((FormatException *)nullptr), "d not a number"},
    };
    for (const Case &c : cases) {
        try {
            // Both calls share the try block, so a row fixes the kind of failure but not which of
            // the two calls raises it.
            DashManifest::parse(c.text).streams();
            ADD_FAILURE() << "no failure: " << c.what;
        } catch (const std::exception &e) {
            // Catching by reference keeps the dynamic type of the exception, which the predicate's
            // cast depends on.
            EXPECT_TRUE(c.expected(e)) << c.what << ": " << e.what();
        }
    }
}

TEST(DashManifest, XmlAndEmptyDocuments) {
    EXPECT_THROW(DashManifest::parse(QStringLiteral("<MPD><Period></MPD>")), FormatException);
    EXPECT_THROW(DashManifest::parse(QStringLiteral("not xml")), FormatException);
    // A manifest without periods is valid and gives an empty list, not an error.
    EXPECT_TRUE(DashManifest::parse(QStringLiteral("<MPD><BaseURL>https://x.test/</BaseURL></MPD>")).streams().empty());
    // Prefixed element names stay as written: a "dash:Period" is not a Period.
    EXPECT_TRUE(DashManifest::parse(QStringLiteral("<dash:MPD xmlns:dash=\"urn:x\"><dash:Period><dash:AdaptationSet mimeType=\"video/mp4\">"
                                                   "<dash:Representation id=\"1\"/></dash:AdaptationSet></dash:Period></dash:MPD>"))
                    .streams()
                    .empty());
}

TEST(DashManifest, ExternalEntitiesAreNotFetched) {
    const QString text = QStringLiteral("<?xml version=\"1.0\"?><!DOCTYPE MPD [<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>"
                                        "<MPD><BaseURL>https://x.test/&ext;</BaseURL><Period><AdaptationSet mimeType=\"video/mp4\">"
                                        "<Representation id=\"1\"/></AdaptationSet></Period></MPD>");
    // Two outcomes pass: the stream is read without the file's content, or the document is refused
    // with FormatException. Any other exception fails the test.
    try {
        const auto streams = DashManifest::parse(text).streams();
        ASSERT_EQ(streams.size(), 1u);
        // "root:" is how the entry for the root account begins in that file on Unix systems, so
        // finding it in the address would mean the entity had been expanded from disk.
        EXPECT_FALSE(streams[0]->url().contains(QStringLiteral("root:")));
    } catch (const FormatException &) {
        SUCCEED(); // refusing the document is as good
    }
}

} // namespace

// A site's on-demand manifest: relative BaseURLs resolved down the chain from the manifest's own
// address; what the reader cannot use is left out instead of failing the reading.
TEST(DashManifest, RenditionsResolveRelativeBaseUrlsAgainstTheManifestsAddress) {
    // Eight representations, of which four are usable. Left out are "odd" for its media type,
    // "file" for its file: address, "t" because it is text, and "untyped" because neither it nor
    // its set has a media type. Ids such as VIDEO-1 are no obstacle here, although streams() needs
    // a number.
    const QString text = QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011">
 <Period>
  <AdaptationSet contentType="video" mimeType="video/mp4" segmentAlignment="true">
   <Representation id="VIDEO-1" codecs="avc1.4d401f" width="1280" height="720" bandwidth="2400000">
    <BaseURL>CMAF_720.mp4</BaseURL>
    <SegmentBase indexRange="800-1219"><Initialization range="0-799"/></SegmentBase>
   </Representation>
   <Representation id="VIDEO-2" codecs="avc1.4d401e" width="640" height="360" bandwidth="800000"><BaseURL>CMAF_360.mp4</BaseURL></Representation>
   <Representation id="odd" mimeType="not a type" width="1" height="1"><BaseURL>odd.mp4</BaseURL></Representation>
   <Representation id="file" width="2" height="2"><BaseURL>file:///etc/passwd</BaseURL></Representation>
  </AdaptationSet>
  <AdaptationSet contentType="audio" mimeType="audio/mp4">
   <BaseURL>sound/</BaseURL>
   <Representation id="AUDIO-1" codecs="mp4a.40.2" bandwidth="130000"><BaseURL>CMAF_AUDIO_128.mp4</BaseURL></Representation>
   <Representation id="AUDIO-2" codecs="mp4a.40.2" bandwidth="66000"><BaseURL>https://cdn.test/a64.mp4</BaseURL></Representation>
  </AdaptationSet>
  <AdaptationSet mimeType="text/vtt"><Representation id="t"><BaseURL>subs.vtt</BaseURL></Representation></AdaptationSet>
  <AdaptationSet><Representation id="untyped"><BaseURL>what.mp4</BaseURL></Representation></AdaptationSet>
 </Period>
</MPD>)");
    // The last path part and the query of this address are dropped when a relative BaseURL is
    // resolved, so CMAF_720.mp4 lands next to DASHPlaylist.mpd, without "?a=1".
    const auto got = DashManifest::parse(text).renditions(QUrl(QStringLiteral("https://v.redd.it/k9x2m4/DASHPlaylist.mpd?a=1&v=1&f=sd")));
    // Flattening the results to text lets one comparison cover count, order and fields. An absent
    // codec would show as "-" and an absent number shows as 0.
    QStringList described;
    // The order of the arg() calls matters: the first fills %1 to %3 together, and each later one
    // takes the lowest place still open.
    for (const auto &r : got)
        described << QStringLiteral("%1|%2|%3|%4x%5|%6")
                         .arg(r.isAudio ? QStringLiteral("audio") : QStringLiteral("video"), r.url, r.codecs.value_or("-"))
                         .arg(r.width.value_or(0))
                         .arg(r.height.value_or(0))
                         .arg(r.bandwidth.value_or(0));
    // The first audio address goes through the set's "sound/", while the absolute BaseURL of the
    // second replaces the chain above it. Audio shows 0x0 because no size is given for it.
    EXPECT_EQ(described, (QStringList{
                             "video|https://v.redd.it/k9x2m4/CMAF_720.mp4|avc1.4d401f|1280x720|2400000",
                             "video|https://v.redd.it/k9x2m4/CMAF_360.mp4|avc1.4d401e|640x360|800000",
                             "audio|https://v.redd.it/k9x2m4/sound/CMAF_AUDIO_128.mp4|mp4a.40.2|0x0|130000",
                             "audio|https://cdn.test/a64.mp4|mp4a.40.2|0x0|66000",
                         }));
    // The YouTube reading of the same text still wants absolute addresses.
    EXPECT_THROW(DashManifest::parse(text).streams(), ZorbelError);
}
