/*
 * Checks how HlsManifest turns a playlist into entries and then into streams. parse() pairs tag
 * lines with their addresses and attributes, logging lines it doesn't know; streams() later reads
 * format number, lengths and bitrate out of each address, so a bad address surfaces there and not
 * in parse(). Log output is observed through HlsLogCapture, which changes process-wide Qt logging
 * state while it lives and restores it afterwards. Several tests share the fixture hls_master.m3u8
 * and rely on the order of its four entries.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>

#include "youtube_client/common/errors.h"
#include "youtube_client/reverse_engineering/hls_manifest.h"
#include "youtube_client/youtube_logging.h"

using namespace zorbel;

namespace {

QString fixture(const char *name) {
    const QString path = qEnvironmentVariable("ZORBEL_SOURCE_DIR") + QStringLiteral("/tests/youtube_client/fixtures/") + QString::fromUtf8(name);
    QFile f(path);
    // Stops the test here, since an empty text would otherwise be taken for an empty playlist.
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("missing fixture " + path.toStdString());
    return QString::fromUtf8(f.readAll());
}

// Collects the lines written to the HLS manifest logger while it lives; turns the logger on for that
// time (it prints nothing by default).
class HlsLogCapture {
public:
    HlsLogCapture() {
        // The list is static and outlives the object, so lines from an earlier capture have to be
        // dropped first.
        lines().clear();
        QLoggingCategory::setFilterRules(QStringLiteral("YoutubeKavrel.HLSManifest.warning=true"));
        // Qt hands back the handler that was active, which the destructor needs to put it back.
        _previous = qInstallMessageHandler(&HlsLogCapture::handler);
    }
    // Undoes both global changes. If the rule stayed in force, LoggerIsSilentByDefault would
    // depend on the order in which the tests run.
    ~HlsLogCapture() {
        qInstallMessageHandler(_previous);
        QLoggingCategory::setFilterRules(QString());
    }
    // Static because Qt takes a plain function as message handler, which has no object to store
    // lines in. Captures therefore must not overlap: a second one would empty the list of the
    // first.
    static QStringList &lines() {
        static QStringList l;
        return l;
    }

private:
    // Other categories and levels are swallowed while a capture lives; they are not passed on to
    // the previous handler.
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message) {
        if (type == QtWarningMsg && qstrcmp(context.category, "YoutubeKavrel.HLSManifest") == 0) lines() << message;
    }
    QtMessageHandler _previous = nullptr;
};

TEST(HlsManifest, LoggerIsSilentByDefault) {
    EXPECT_FALSE(lcYoutubeHlsManifest().isWarningEnabled());
    EXPECT_FALSE(lcYoutubeHlsManifest().isCriticalEnabled());
    EXPECT_FALSE(lcYoutubeHlsManifest().isDebugEnabled());
    // The same name is spelled out in the filter rule and in the handler above; if it changed,
    // captures would stay empty.
    EXPECT_EQ(QLatin1String(lcYoutubeHlsManifest().categoryName()), QLatin1String("YoutubeKavrel.HLSManifest"));
}

TEST(HlsManifest, EntriesWithAndWithoutIndependentSegments) {
    const QString with = fixture("hls_master.m3u8");
    // The second text lacks the tag and gains two lines ahead of the entries, so the comparison
    // shows what the tag changes: the log, not the entries.
    QString without = with;
    without.remove(QStringLiteral("#EXT-X-INDEPENDENT-SEGMENTS\n"));
    without.replace(QStringLiteral("#EXTM3U\n"), QStringLiteral("#EXTM3U\n#EXT-X-VERSION:3\n\n"));

    // One capture spans both parses. The first has to leave it empty, so the lines checked after
    // the second belong to that one alone.
    HlsLogCapture capture;
    const HlsManifest a = HlsManifest::parse(with);
    EXPECT_TRUE(HlsLogCapture::lines().isEmpty()) << HlsLogCapture::lines().join(QLatin1Char('|')).toStdString();
    const HlsManifest b = HlsManifest::parse(without);
    // Without the tag the reading starts at the first line, so the header lines are reported, the
    // blank one included. Unknown lines are logged and skipped; they don't fail the parse.
    EXPECT_EQ(HlsLogCapture::lines(),
              (QStringList{"Unknown HLS line: #EXTM3U", "Unknown HLS line: #EXT-X-VERSION:3", "Unknown HLS line: "}));

    // Asserted because the loop and the checks after it index the entries directly.
    ASSERT_EQ(a.entries().size(), 4u);
    ASSERT_EQ(b.entries().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a.entries()[i].url, b.entries()[i].url);
        EXPECT_EQ(a.entries()[i].params, b.entries()[i].params);
    }
    EXPECT_EQ(a.entries()[0].url,
              QStringLiteral("https://m.test/api/manifest/hls_playlist/itag/233/sgoap/clen%3D1000%3Bdur%3D10.000%3Bitag%3D139/playlist/index.m3u8"));
    EXPECT_EQ(a.entries()[0].params.value(QStringLiteral("GROUP-ID")), QStringLiteral("\"233\"")); // quotes kept
    EXPECT_EQ(a.entries()[1].params.value(QStringLiteral("TYPE")), QStringLiteral("SUBTITLES"));
}

TEST(HlsManifest, IndependentSegmentsIsLookedForFromTheSecondLine) {
    // The tag on the first line does not count; the one on the fourth starts the reading after it.
    const QString playlist = QStringLiteral("#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttps://m.test/itag/1/a\n"
                                            "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-STREAM-INF:BANDWIDTH=2\nhttps://m.test/itag/2/b\n");
    const HlsManifest m = HlsManifest::parse(playlist);
    // The first variant lies before the tag on the fourth line and is dropped, which leaves the
    // one with format 2.
    ASSERT_EQ(m.entries().size(), 1u);
    EXPECT_EQ(m.entries()[0].url, QStringLiteral("https://m.test/itag/2/b"));
    // Only on the first line, it is an unknown line of a reading that starts there.
    HlsLogCapture capture;
    const HlsManifest first = HlsManifest::parse(QStringLiteral("#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-STREAM-INF:BANDWIDTH=1\nu/itag/1/a"));
    EXPECT_EQ(first.entries().size(), 1u);
    EXPECT_EQ(HlsLogCapture::lines(), QStringList{QStringLiteral("Unknown HLS line: #EXT-X-INDEPENDENT-SEGMENTS")});
}

TEST(HlsManifest, VariantReadFieldByField) {
    const auto streams = HlsManifest::parse(fixture("hls_master.m3u8")).streams();
    ASSERT_EQ(streams.size(), 3u); // the subtitles entry yields no provider
    // Positions shift by one against the entries: entry 1 is the subtitles, so streams[1] comes
    // from entry 2.
    const auto &v = streams[1];
    EXPECT_EQ(v->source(), StreamSource::hls);
    EXPECT_EQ(v->tag(), 269);
    EXPECT_EQ(v->bitrate(), 1234);
    EXPECT_EQ(v->audioCodec(), QStringLiteral("mp4a.40.5"));
    EXPECT_EQ(v->videoCodec(), QStringLiteral("avc1.42c00b"));
    EXPECT_EQ(v->videoWidth(), 256);
    EXPECT_EQ(v->videoHeight(), 144);
    EXPECT_EQ(v->qualityLabel(), QStringLiteral("256x144"));
    EXPECT_EQ(v->framerate(), 30);
    // Points to the audio that belongs to this video: 233 is the tag of streams[0].
    EXPECT_EQ(v->audioItag(), 233);
    EXPECT_EQ(v->container(), QStringLiteral("m3u8"));
    EXPECT_EQ(v->codec().toString(), QStringLiteral(R"(application/vnd.apple.mpegurl; codecs="mp4a.40.5,avc1.42c00b")"));
    EXPECT_EQ(v->contentLength(), 5000);
    // True although an audio codec is listed above, so the flag can't be derived from the codecs.
    EXPECT_TRUE(v->isHlsVideoOnly());
    EXPECT_FALSE(v->isHlsAudioOnly());
    EXPECT_FALSE(v->fragments().has_value());
    EXPECT_FALSE(v->audioTrack().has_value());

    const auto &muxed = streams[2];
    EXPECT_EQ(muxed->tag(), 92);
    EXPECT_EQ(muxed->contentLength(), 10000); // both parts
    EXPECT_EQ(muxed->bitrate(), 650000);      // the bandwidth
    EXPECT_FALSE(muxed->isHlsAudioOnly());
    EXPECT_FALSE(muxed->isHlsVideoOnly());
    // A frame rate that isn't a whole number gives no value; it is not rounded to 30.
    EXPECT_FALSE(muxed->framerate().has_value()); // 29.97
}

TEST(HlsManifest, AudioPartGivesLengthAndBitrate) {
    const auto streams = HlsManifest::parse(fixture("hls_master.m3u8")).streams();
    const auto &audio = streams[0];
    EXPECT_EQ(audio->tag(), 233);
    EXPECT_EQ(audio->contentLength(), 1000);
    // Derived from the audio part of the address: 1000 bytes over 10 seconds are 100 bytes per
    // second, times 8 gives 800 bits per second.
    EXPECT_EQ(audio->bitrate(), 800);
    EXPECT_TRUE(audio->isHlsAudioOnly());
    EXPECT_FALSE(audio->isHlsVideoOnly());
    EXPECT_FALSE(audio->qualityLabel().has_value());
    // Without codecs the parameter name is still written, with nothing after the equals sign.
    EXPECT_EQ(audio->codec().toString(), QStringLiteral("application/vnd.apple.mpegurl; codecs="));

    // The path segments itag, 96, sgoap, clen%3D1000%3Bdur%3D10.000 and no bandwidth.
    const auto one = HlsManifest::parse(QStringLiteral("#EXTM3U\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-STREAM-INF:CODECS=\"mp4a.40.2\"\n"
                                                       "https://m.test/itag/96/sgoap/clen%3D1000%3Bdur%3D10.000/x"))
                         .streams();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]->tag(), 96);
    EXPECT_EQ(one[0]->contentLength(), 1000);
    // No bandwidth is given, so the bitrate comes from clen and dur once more: 1000 / 10 * 8.
    EXPECT_EQ(one[0]->bitrate(), 800);
    EXPECT_TRUE(one[0]->isHlsAudioOnly());
    EXPECT_FALSE(one[0]->isHlsVideoOnly());
    EXPECT_EQ(one[0]->audioCodec(), one[0]->videoCodec()); // one part serves as both

    // Halves of the byte rate go away from zero: 1005 / 10 = 100.5 -> 101 -> 808.
    const auto half = HlsManifest::parse(QStringLiteral("#EXT-X-STREAM-INF:X=1\nitag/1/sgoap/clen=1005;dur=10.000")).streams();
    // The address is written without percent escapes here, and its part is read just the same.
    // Rounding comes before the multiplication by 8; the other way round would give 804.
    EXPECT_EQ(half[0]->bitrate(), 808);

    // Neither part: length 0 and both flags.
    const auto none = HlsManifest::parse(QStringLiteral("#EXT-X-STREAM-INF:BANDWIDTH=5\nitag/7/playlist")).streams();
    EXPECT_EQ(none[0]->contentLength(), 0);
    EXPECT_EQ(none[0]->bitrate(), 5);
    // Each flag states that the other part is absent: audio-only means no video part and
    // video-only no audio part. With neither part both are true, so a caller can't treat them as
    // exclusive.
    EXPECT_TRUE(none[0]->isHlsAudioOnly());
    EXPECT_TRUE(none[0]->isHlsVideoOnly());
}

TEST(HlsManifest, WindowsLineEndsStayInUrls) {
    QString text = fixture("hls_master.m3u8");
    text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    HlsLogCapture capture;
    const HlsManifest manifest = HlsManifest::parse(text);
    // The tags are still recognized with a carriage return at the end of the line, so nothing is
    // reported as unknown.
    EXPECT_TRUE(HlsLogCapture::lines().isEmpty());
    ASSERT_EQ(manifest.entries().size(), 4u);
    EXPECT_TRUE(manifest.entries()[2].url.endsWith(QStringLiteral("index.m3u8\r")));
    EXPECT_FALSE(manifest.entries()[3].url.endsWith(QLatin1Char('\r'))); // the last line lost its end in the trim
    const auto streams = manifest.streams();
    EXPECT_EQ(streams[1]->framerate(), 30); // "30\r" still reads as a number
    // The stream passes the entry's address on unchanged, carriage return included.
    EXPECT_EQ(streams[1]->url(), manifest.entries()[2].url);
}

TEST(HlsManifest, CommaInsideQuotesDoesNotSplit) {
    const HlsManifest m = HlsManifest::parse(QStringLiteral("#EXT-X-STREAM-INF:A=\"x,y\",B=2\nitag/1/z"));
    ASSERT_EQ(m.entries().size(), 1u);
    // The quotes stay part of the value, as they do for GROUP-ID; callers have to strip them.
    EXPECT_EQ(m.entries()[0].params.value(QStringLiteral("A")), QStringLiteral("\"x,y\""));
    EXPECT_EQ(m.entries()[0].params.value(QStringLiteral("B")), QStringLiteral("2"));
}

TEST(HlsManifest, Failures) {
    struct Case {
        const char *text;
        // True when parse() itself has to throw; otherwise the text must get through parse() and
        // fail in streams().
        bool atParse;
        std::function<bool(const std::exception &)> expected;
    };
    // The null pointer serves to name the exception type and is not read. The cast accepts derived
    // classes as well.
    auto is = [](auto *tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        return [](const std::exception &e) { return dynamic_cast<const T *>(&e) != nullptr; };
    };
    // The first two rows lack an address for their tag, which parse() notices. The others have one
    // that can't be used: a format number that is absent or not a number, a resolution without a
    // height, or a part without its length. The last row has a duration of zero, which is refused
    // instead of giving an endless bitrate.
    const Case cases[] = {
        {"#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\"", true, is((MissingValueError *)nullptr)},
        {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1", true, is((RangeError *)nullptr)},
        {"#EXT-X-STREAM-INF:BANDWIDTH=1\nhttps://m.test/no/format/code", false, is((FormatException *)nullptr)},
        {"#EXT-X-STREAM-INF:BANDWIDTH=1\nhttps://m.test/itag/abc", false, is((FormatException *)nullptr)},
        {"#EXT-X-STREAM-INF:BANDWIDTH=1\nhttps://m.test/itag", false, is((RangeError *)nullptr)},
        {"#EXT-X-STREAM-INF:RESOLUTION=256\nitag/1", false, is((RangeError *)nullptr)},
        {"#EXT-X-STREAM-INF:BANDWIDTH=1\nitag/1/sgoap/dur%3D1.0", false, is((MissingValueError *)nullptr)},
        {"#EXT-X-STREAM-INF:X=1\nitag/1/sgoap/clen%3D10", false, is((MissingValueError *)nullptr)},
        {"#EXT-X-STREAM-INF:X=1\nitag/1/sgovp/len%3D10", false, is((MissingValueError *)nullptr)},
        {"#EXT-X-STREAM-INF:X=1\nitag/1/sgovp/clen%3G10", false, is((FormatException *)nullptr)},
        {"#EXT-X-STREAM-INF:X=1\nitag/1/sgoap", false, is((RangeError *)nullptr)},
        {"#EXT-X-STREAM-INF:X=1\nitag/1/sgoap/clen=10;dur=0.000", false, is((FormatException *)nullptr)},
    };
    for (const Case &c : cases) {
        try {
            const HlsManifest m = HlsManifest::parse(QString::fromUtf8(c.text));
            // Returning normally is already the failure for these rows, so it is recorded and the
            // loop goes on to the next row without calling streams().
            if (c.atParse) {
                ADD_FAILURE() << "parse accepted " << c.text;
                continue;
            }
            m.streams();
            ADD_FAILURE() << "streams accepted " << c.text;
        } catch (const std::exception &e) {
            // The text of the row and the message go into the output, since the predicate itself
            // tells no more than yes or no.
            EXPECT_TRUE(c.expected(e)) << c.text << ": " << e.what();
        }
    }
}

} // namespace
