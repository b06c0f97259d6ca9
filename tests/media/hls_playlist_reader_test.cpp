// The HLS playlist unit (media/hls_playlist_reader.h): the lines and attribute lists of a
// playlist in the engine's reading and in the YouTube manifest's, the engine's variant and rendition
// choice, variables, and the segment list of a media playlist with its keys, ranges, sequence
// numbers and caps. Pure functions: no server, no files.

#include "media/hls_playlist_reader.h"

#include "l10n/strings.h"
#include "core/app_error.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <gtest/gtest.h>

#include <optional>

using namespace zorbel;
using Segment = hls::Segment;

namespace {

// What forEachMasterEntry gave, one text per line: "variant <tag> -> <uri>" ("-> none" without
// one), "rendition <tag>", "other <line>"; carriage returns shown as "\\r".
QStringList walk(const QString &text, hls::MasterLines lines) {
    QStringList out;
    // Makes a kept carriage return visible, so that a line as sent and a trimmed one do not look
    // alike in a failure message.
    const auto shown = [](QStringView v) { return v.toString().replace(QLatin1Char('\r'), QLatin1String("\\r")); };
    hls::forEachMasterEntry(text, lines, [&](const hls::MasterEntry &e) {
        switch (e.kind) {
        case hls::MasterEntry::Kind::variant:
            // No URI and an empty URI are different results: at the end of the text the first
            // prints "-> none", while a blank line taken as the URI prints "-> " with nothing
            // after it.
            out << QStringLiteral("variant %1 -> %2").arg(shown(e.line), e.uri ? shown(*e.uri) : QStringLiteral("none"));
            break;
        case hls::MasterEntry::Kind::rendition:
            out << QStringLiteral("rendition ") + shown(e.line);
            break;
        case hls::MasterEntry::Kind::other:
            out << QStringLiteral("other ") + shown(e.line);
            break;
        }
    });
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Lines and attributes

TEST(HlsPlaylist, TheTwoReadingsOfAMasterPlaylistsLines) {
    // Each variant meets another kind of next line. After BANDWIDTH=2 comes a tag: the trimmed
    // reading leaves the variant without a URI and reports the rendition by itself, the other one
    // uses the tag up as the URI. After BANDWIDTH=3 comes a blank line: the trimmed reading goes
    // on to c.m3u8, the other takes the blank, and c.m3u8 becomes a line of its own. BANDWIDTH=4
    // is followed by the end of the text, so it has no URI in both.
    const QString text = QStringLiteral(
        "#EXTM3U\r\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1\r\n"
        "  a.m3u8  \r\n"
        "\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"x\"\n"
        "#EXT-X-STREAM-INF\n"
        "b.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=3\n"
        "\n"
        "c.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=4");
    // The engine's: trimmed, blank lines skipped, a tag is never a URI, the tag without ':' counts.
    EXPECT_EQ(walk(text, hls::MasterLines::trimmed),
              (QStringList{"other #EXTM3U", "variant #EXT-X-STREAM-INF:BANDWIDTH=1 -> a.m3u8",
                           "variant #EXT-X-STREAM-INF:BANDWIDTH=2 -> none", "rendition #EXT-X-MEDIA:TYPE=AUDIO,URI=\"x\"",
                           "variant #EXT-X-STREAM-INF -> b.m3u8", "variant #EXT-X-STREAM-INF:BANDWIDTH=3 -> c.m3u8",
                           "variant #EXT-X-STREAM-INF:BANDWIDTH=4 -> none"}));
    // YouTube's: lines as sent, the next line is the URI whatever it holds, the tag needs its ':'.
    EXPECT_EQ(walk(text, hls::MasterLines::asSent),
              (QStringList{"other #EXTM3U\\r", "variant #EXT-X-STREAM-INF:BANDWIDTH=1\\r ->   a.m3u8  \\r", "other ",
                           "variant #EXT-X-STREAM-INF:BANDWIDTH=2 -> #EXT-X-MEDIA:TYPE=AUDIO,URI=\"x\"",
                           "other #EXT-X-STREAM-INF", "other b.m3u8", "variant #EXT-X-STREAM-INF:BANDWIDTH=3 -> ",
                           "other c.m3u8", "variant #EXT-X-STREAM-INF:BANDWIDTH=4 -> none"}));
    // An empty text is one blank line as sent, and nothing once trimmed.
    EXPECT_EQ(walk(QString(), hls::MasterLines::asSent), QStringList{"other "});
    EXPECT_TRUE(walk(QString(), hls::MasterLines::trimmed).isEmpty());
}

TEST(HlsPlaylist, TheTwoAttributeReadings) {
    // The first row holds a comma inside quotes, which splits in neither reading. The quotes
    // themselves are removed in the one and kept in the other, so callers of attributesAsWritten
    // get "\"x.m3u8\"" with its quotes.
    const struct {
        const char *line;
        QList<QPair<QString, QString>> rfc;     // attributes()
        QList<QPair<QString, QString>> written; // attributesAsWritten()
    } cases[] = {
        {"#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a,b\",URI=\"x.m3u8\"",
         {{"TYPE", "AUDIO"}, {"GROUP-ID", "a,b"}, {"URI", "x.m3u8"}},
         {{"TYPE", "AUDIO"}, {"GROUP-ID", "\"a,b\""}, {"URI", "\"x.m3u8\""}}},
        // the first of a name counts in the one, the last in the other
        {"#EXT-X-STREAM-INF:A=1,A=2", {{"A", "1"}}, {{"A", "2"}}},
        // names and plain values trimmed in the one, as written in the other
        {"#EXT-X-STREAM-INF: A = 1 ,B=2", {{"A", "1"}, {"B", "2"}}, {{" A ", " 1 "}, {"B", "2"}}},
        // the name runs to the first "=" in the one, to the last of its run in the other
        {"#EXT-X-STREAM-INF:X=a=b", {{"X", "a=b"}}, {{"X=a", "b"}}},
        {"#EXT-X-STREAM-INF", {}, {}},
    };
    for (const auto &c : cases) {
        // Hashes compare without regard to order, so the rows above may list their pairs in the
        // order of the line. A name given twice in a row would silently keep its last value.
        QHash<QString, QString> rfc, written;
        for (const auto &p : c.rfc) rfc.insert(p.first, p.second);
        for (const auto &p : c.written) written.insert(p.first, p.second);
        EXPECT_EQ(hls::attributes(QString::fromLatin1(c.line)), rfc) << c.line;
        EXPECT_EQ(hls::attributesAsWritten(QString::fromLatin1(c.line)), written) << c.line;
    }
    // At most kAttributeCap attributes are read of one tag in the engine's reading.
    QString many = QStringLiteral("#EXT-X-MEDIA:");
    // The loop runs up to and including the cap, so it writes one attribute too many. The names
    // A0, A1 and so on all differ; equal names would collapse into one entry and never reach the
    // cap.
    for (qsizetype i = 0; i <= hls::kAttributeCap; ++i) many += QStringLiteral("A%1=1,").arg(i);
    EXPECT_EQ(hls::attributes(many).size(), hls::kAttributeCap);
}

TEST(HlsPlaylist, MasterOrMedia) {
    EXPECT_TRUE(hls::isMasterPlaylist(QStringLiteral("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n")));
    // The tag is searched for in the whole text, not just at the start of a line, so even a line
    // that merely mentions it makes the playlist a master.
    EXPECT_TRUE(hls::isMasterPlaylist(QStringLiteral("x #EXT-X-STREAM-INF anywhere")));
    EXPECT_FALSE(hls::isMasterPlaylist(QStringLiteral("#EXTM3U\n#EXTINF:1,\ns.ts\n")));
}

// ---------------------------------------------------------------------------------------------
// Master playlists (the variant) and media playlists

TEST(HlsPlaylist, BestVariantTakesHighestBandwidthLaterOnTiesAndNeverATag) {
    // A relative URI replaces the last part of this path: "mid.m3u8" becomes /show/mid.m3u8,
    // "/abs/v.m3u8" keeps only the host, and a full URL stays as it is.
    const QUrl base(QStringLiteral("https://cdn.example.com/show/master.m3u8"));
    // In the tie of 3000 the later b.m3u8 wins, and its URI is found past a blank line and
    // trimmed. In the row with AVERAGE-BANDWIDTH the first variant counts as 100, not 5000, and so
    // loses to 200. A variant with no bandwidth can still be chosen when it is alone, and if no
    // variant has a URI there is no result rather than an exception.
    const struct {
        const char *text;
        std::optional<QString> best;
    } cases[] = {
        {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nlow.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=3000\nmid.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=2000\nhigh2.m3u8\n",
         QStringLiteral("https://cdn.example.com/show/mid.m3u8")},
        {"#EXT-X-STREAM-INF:BANDWIDTH=3000\na.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=3000\n\n  b.m3u8  \n",
         QStringLiteral("https://cdn.example.com/show/b.m3u8")},
        // The 9000 variant is followed by a tag: never chosen.
        {"#EXT-X-STREAM-INF:BANDWIDTH=9000\n#EXT-X-STREAM-INF:BANDWIDTH=10\nlow.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=500\n"
         "https://other.example.net/x.m3u8\n",
         QStringLiteral("https://other.example.net/x.m3u8")},
        // AVERAGE-BANDWIDTH before BANDWIDTH is the number read.
        {"#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=100,BANDWIDTH=5000\na.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=200\nb.m3u8\n",
         QStringLiteral("https://cdn.example.com/show/b.m3u8")},
        {"#EXT-X-STREAM-INF:RESOLUTION=1x1\n/abs/v.m3u8\n", QStringLiteral("https://cdn.example.com/abs/v.m3u8")},
        {"#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-ENDLIST\n", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(hls::bestVariant(QString::fromLatin1(c.text), base), c.best) << c.text;
}

TEST(HlsPlaylist, MediaPlaylistRangesKeysAndSequence) {
    const QUrl base(QStringLiteral("https://cdn.example.com/v/media.m3u8"));
    // Four segments with the state that carries over between them: the sequence starts at 7 and
    // grows by one per segment, a key holds until the next key tag, and a range without an offset
    // goes on from the last range. Tags, blank lines and lines of spaces do not count as segments.
    const QString text = QStringLiteral(
        "#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE:7\r\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k1.bin\"\r\n"
        "#EXTINF:1,\r\n#EXT-X-BYTERANGE:500@1000\r\nall.ts\r\n"
        "#EXTINF:1,\r\nplain-range.ts\r\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example.com/k2\",IV=0x1\r\n"
        "#EXTINF:1,\r\n#EXT-X-BYTERANGE:300\r\nall.ts\r\n"
        "#EXT-X-KEY:METHOD=NONE\r\n"
        "\r\n   \r\n#EXTINF:1,\r\n../other/last.ts\r\n#EXT-X-ENDLIST\r\n");
    const auto r = hls::parseMediaPlaylist(text, base);
    // There is no EXT-X-MAP in this text, so nothing marks the segments as fragmented MP4.
    EXPECT_FALSE(r.fmp4);
    // The references below point into the list, so a shorter list has to stop the test before they
    // are taken.
    ASSERT_EQ(r.segments.size(), 4);
    const Segment &a = r.segments[0], &b = r.segments[1], &c = r.segments[2], &d = r.segments[3];
    EXPECT_EQ(a.url, "https://cdn.example.com/v/all.ts");
    // The end is inclusive: 500 bytes from 1000 run to 1000 + 500 - 1 = 1499.
    EXPECT_EQ(a.range, QStringLiteral("bytes=1000-1499"));
    EXPECT_EQ(a.keyUri, QStringLiteral("https://cdn.example.com/v/k1.bin"));
    // The key tag gave no IV, so the field stays empty instead of holding a made-up value. That
    // keeps it distinct from an explicit IV of zeros.
    EXPECT_EQ(a.iv, std::nullopt);
    EXPECT_EQ(a.sequence, 7);
    EXPECT_EQ(b.range, std::nullopt);
    EXPECT_EQ(b.keyUri, a.keyUri); // a key stays in force
    EXPECT_EQ(b.sequence, 8);
    // No offset was given, so the range starts where the first one ended, at 1000 + 500 = 1500,
    // and ends at 1500 + 300 - 1 = 1799. The segment without a range in between did not reset that
    // position.
    EXPECT_EQ(c.range, QStringLiteral("bytes=1500-1799"));
    EXPECT_EQ(c.keyUri, QStringLiteral("https://keys.example.com/k2"));
    // A short IV is filled up with zeros on the left to 16 bytes, so 0x1 ends in the byte 01.
    EXPECT_EQ(c.iv, QByteArray(15, '\0') + QByteArray(1, '\x01'));
    EXPECT_EQ(d.url, "https://cdn.example.com/other/last.ts");
    EXPECT_EQ(d.keyUri, std::nullopt); // METHOD=NONE: plain from here on
    EXPECT_EQ(d.iv, std::nullopt);
    // The fourth segment: 7 + 3. The key changes along the way did not restart the count.
    EXPECT_EQ(d.sequence, 10);
}

TEST(HlsPlaylist, InitialisationSectionsApplyToTheSegmentsAfterThemWithTheirRangeAndKey) {
    const QUrl base(QStringLiteral("https://cdn.example.com/v/media.m3u8"));
    const QByteArray one = QByteArray(15, '\0') + QByteArray(1, '\x01');
    // One expected entry of the segment list, in which initialisation sections stand among the
    // media segments. URLs and keys are given relative to the base to keep the rows short.
    struct Entry {
        const char *url;
        const char *range;             // "": none
        const char *key;               // "": not encrypted
        std::optional<QByteArray> iv;
        // Stays 0 for an initialisation section, which uses up no number: in the first row the map
        // has 0 and the segment after it still gets the 3 of the playlist.
        qint64 sequence;
    };
    // In the second row the map's 100@5000 leaves the segments' position alone: 720 + 500 = 1220
    // is where the next segment goes on, not 5100. In the third row b.mp4 is named twice in a row
    // and listed once. In the fourth a.mp4 is listed again although its URI is the same, because
    // the key in force has changed, so the comparison with the last map has to include the key.
    const struct {
        const char *what;
        const char *text;
        QList<Entry> entries;
    } cases[] = {
        {"a map without a URI is none, and a key after the map is not its key",
         "#EXT-X-MEDIA-SEQUENCE:3\n#EXT-X-MAP:BYTERANGE=\"9@0\"\n#EXT-X-MAP:URI=\"init.mp4\"\n"
         "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\na.m4s\n",
         {{"init.mp4", "", "", std::nullopt, 0}, {"a.m4s", "", "k", std::nullopt, 3}}},
        {"its byte range, with and without an offset; the segments' ranges go on from their own",
         "#EXT-X-MAP:URI=\"all.mp4\",BYTERANGE=\"720\"\n#EXT-X-BYTERANGE:500@720\nall.mp4\n"
         "#EXT-X-MAP:URI=\"all.mp4\",BYTERANGE=\"100@5000\"\n#EXT-X-BYTERANGE:300\nall.mp4\n",
         {{"all.mp4", "bytes=0-719", "", std::nullopt, 0},
          {"all.mp4", "bytes=720-1219", "", std::nullopt, 0},
          {"all.mp4", "bytes=5000-5099", "", std::nullopt, 0},
          {"all.mp4", "bytes=1220-1519", "", std::nullopt, 1}}},
        {"a later map comes before the segments after it; the same map again is in already",
         "#EXT-X-MAP:URI=\"a.mp4\"\nf0.m4s\n#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"b.mp4\"\nf1.m4s\n"
         "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"b.mp4\"\nf2.m4s\n",
         {{"a.mp4", "", "", std::nullopt, 0},
          {"f0.m4s", "", "", std::nullopt, 0},
          {"b.mp4", "", "", std::nullopt, 0},
          {"f1.m4s", "", "", std::nullopt, 1},
          {"f2.m4s", "", "", std::nullopt, 2}}},
        {"the key in force at the map is its key, with the key tag's IV",
         "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x1\n#EXT-X-MAP:URI=\"a.mp4\"\nf0.m4s\n"
         "#EXT-X-KEY:METHOD=NONE\n#EXT-X-MAP:URI=\"a.mp4\"\nf1.m4s\n",
         {{"a.mp4", "", "k", one, 0},
          {"f0.m4s", "", "k", one, 0},
          {"a.mp4", "", "", std::nullopt, 0},
          {"f1.m4s", "", "", std::nullopt, 1}}},
    };
    for (const auto &c : cases) {
        const auto r = hls::parseMediaPlaylist(QString::fromLatin1(c.text), base);
        // A single map is enough to set the flag, even when it comes with a map that was ignored
        // for having no URI.
        EXPECT_TRUE(r.fmp4) << c.what;
        // The inner loop indexes both lists with the same number, so their sizes must match before
        // it starts.
        ASSERT_EQ(r.segments.size(), c.entries.size()) << c.what;
        for (qsizetype i = 0; i < c.entries.size(); ++i) {
            const Entry &e = c.entries[i];
            const Segment &got = r.segments[i];
            const auto absolute = [](const char *name) { return QStringLiteral("https://cdn.example.com/v/") + QLatin1String(name); };
            EXPECT_EQ(got.url, absolute(e.url)) << c.what << " #" << i;
            // Here an absent range and an empty one look the same, which lets the rows write ""
            // for none.
            EXPECT_EQ(got.range.value_or(QString()), QLatin1String(e.range)) << c.what << " #" << i;
            // *e.key reads the first character, which is the closing zero for "". That case
            // expects no key; without the test it would expect the bare base folder as a key URL.
            EXPECT_EQ(got.keyUri.value_or(QString()), *e.key ? absolute(e.key) : QString()) << c.what << " #" << i;
            EXPECT_EQ(got.iv, e.iv) << c.what << " #" << i;
            EXPECT_EQ(got.sequence, e.sequence) << c.what << " #" << i;
        }
    }
}

TEST(HlsPlaylist, PlaylistsTheEngineCannotUseFail) {
    const QUrl base(QStringLiteral("https://cdn.example.com/v/media.m3u8"));
    // The first four are key tags that give no usable AES-128 key: two other methods, no method,
    // and no URI. Skipping such a tag would pass encrypted bytes on as if they were plain, so the
    // whole playlist is refused. The last has a length that is not a number.
    for (const char *text : {"#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\na.ts\n", "#EXT-X-KEY:METHOD=AES-256,URI=\"k\"\na.ts\n",
                             "#EXT-X-KEY:URI=\"k\"\na.ts\n", "#EXT-X-KEY:METHOD=AES-128\na.ts\n",
                             // an encrypted initialisation section has no sequence number to make its IV of
                             "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXT-X-MAP:URI=\"i.mp4\"\na.m4s\n",
                             "#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"ten@0\"\na.m4s\n"}) {
        try {
            hls::parseMediaPlaylist(QString::fromLatin1(text), base);
            // Reached only when the parser did not throw, so a playlist that is wrongly accepted
            // fails the test instead of passing unseen.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const AppError &e) {
            // Both sides are read in the same current language, so the comparison does not depend
            // on which language that is.
            EXPECT_EQ(e.message(), S::errExtractionFailed()) << text;
        }
    }
}

TEST(HlsPlaylist, PlaylistNumbersAreCheckedAndARangeThatDoesNotFitFailsThePlaylist) {
    const QUrl base(QStringLiteral("http://h/media.m3u8"));
    // 9223372036854775807 is the largest signed 64-bit number. What has to fit is start plus
    // length, not just the last byte: 1@...806 adds up to ...807 and passes, while 2@...806 is
    // refused although its last byte would be ...807. The same limit holds for a map's range and
    // for the sequence: one segment may carry the largest number, but a second would need one
    // more. A length of 0 is refused since it has no last byte to name.
    const struct {
        const char *text;
        // A null pointer and "" mean different things here: null expects an exception, "" expects
        // a playlist that is accepted and whose first entry has no range.
        const char *firstRange; // nullptr: the playlist fails
        qint64 lastSequence;
    } cases[] = {
        {"#EXT-X-BYTERANGE:500@9223372036854775807\na.ts\n", nullptr, 0},
        {"#EXT-X-BYTERANGE:1@9223372036854775806\na.ts\n", "bytes=9223372036854775806-9223372036854775806", 0},
        {"#EXT-X-BYTERANGE:2@9223372036854775806\na.ts\n", nullptr, 0},
        {"#EXT-X-BYTERANGE:9223372036854775807@0\na.ts\n", "bytes=0-9223372036854775806", 0},
        // the offset carried on from the first range no longer fits
        {"#EXT-X-BYTERANGE:9223372036854775807@0\na.ts\n#EXT-X-BYTERANGE:1\nb.ts\n", nullptr, 0},
        {"#EXT-X-BYTERANGE:99999999999999999999\na.ts\n", nullptr, 0},
        {"#EXT-X-BYTERANGE:10@99999999999999999999\na.ts\n", nullptr, 0},
        {"#EXT-X-BYTERANGE:0@10\na.ts\n", nullptr, 0},
        {"#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"0@10\"\na.ts\n", nullptr, 0},
        {"#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"2@9223372036854775806\"\na.ts\n", nullptr, 0},
        {"#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"1@9223372036854775806\"\na.ts\n",
         "bytes=9223372036854775806-9223372036854775806", 0},
        {"#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"99999999999999999999\"\na.ts\n", nullptr, 0},
        {"#EXT-X-MEDIA-SEQUENCE:9223372036854775807\na.ts\n", "", 9223372036854775807},
        {"#EXT-X-MEDIA-SEQUENCE:9223372036854775807\na.ts\nb.ts\n", nullptr, 0},
        {"#EXT-X-MEDIA-SEQUENCE:18446744073709551615\na.ts\n", nullptr, 0},
    };
    for (const auto &c : cases) {
        const QString text = QString::fromLatin1(c.text);
        if (!c.firstRange) {
            try {
                hls::parseMediaPlaylist(text, base);
                ADD_FAILURE() << "accepted: " << c.text;
            } catch (const AppError &e) {
                EXPECT_EQ(e.message(), S::errExtractionFailed()) << c.text;
            }
            continue;
        }
        const auto r = hls::parseMediaPlaylist(text, base);
        ASSERT_FALSE(r.segments.isEmpty()) << c.text;
        // With a map in the text the first entry is the map, so those rows check the map's own
        // range here, while the sequence below is that of the media segment.
        EXPECT_EQ(r.segments[0].range.value_or(QString()), QString::fromLatin1(c.firstRange)) << c.text;
        EXPECT_EQ(r.segments.last().sequence, c.lastSequence) << c.text;
    }
    // A bandwidth past 63 bits is no number either.
    EXPECT_THROW(hls::bestVariant(QStringLiteral("#EXT-X-STREAM-INF:BANDWIDTH=99999999999999999999\nv.m3u8\n"), base),
                 AppError);
}

TEST(HlsPlaylist, TheSegmentListIsCapped) {
    const QUrl base(QStringLiteral("http://h/media.m3u8"));
    QString text;
    // One-letter URIs keep the text small: 100000 lines of two characters. This is exactly the
    // cap, which must still be accepted.
    for (qsizetype i = 0; i < hls::kSegmentCap; ++i) text += QStringLiteral("s\n");
    EXPECT_EQ(hls::parseMediaPlaylist(text, base).segments.size(), hls::kSegmentCap);
    // One more segment than the cap. The playlist is refused as a whole; cutting the list short
    // would yield a file that ends early without a word.
    text += QStringLiteral("one.ts\n");
    try {
        hls::parseMediaPlaylist(text, base);
        ADD_FAILURE() << "accepted";
    } catch (const AppError &e) {
        // The cap has its own message, not the general extraction one. The number is written out,
        // so a change of kSegmentCap needs a change here too.
        EXPECT_EQ(e.message(), QStringLiteral("Playlist has more than 100000 segments"));
    }
}

TEST(HlsPlaylist, IvBytes) {
    // An odd number of digits is allowed: "1" is read as the number 1 and filled up on the left.
    // Filling on the right would give another IV.
    EXPECT_EQ(hls::hexBytes(QStringLiteral("1")), QByteArray(15, '\0') + '\x01');
    // Exactly 32 digits need no filling, and capital letters read like small ones.
    EXPECT_EQ(hls::hexBytes(QStringLiteral("000102030405060708090A0B0C0D0E0F")),
              QByteArray::fromHex("000102030405060708090a0b0c0d0e0f"));
}

// ---------------------------------------------------------------------------------------------
// The rendition of a master playlist

TEST(HlsMasterPlaylist, TheChosenVariantsGroupGivesItsDefaultElseAutoselectElseFirstRendition) {
    // The query is there to show that it does not carry over: none of the expected URLs below ends
    // in "?sig=1".
    const QUrl base(QStringLiteral("https://cdn.example.com/show/master.m3u8?sig=1"));
    // high.m3u8 wins with 5000, so "hi" is the group that counts. Its CODECS value has a comma
    // inside quotes before AUDIO; splitting there would spoil the attributes that follow.
    const QByteArray variants = "#EXT-X-STREAM-INF:BANDWIDTH=900,AUDIO=\"low\"\nlow.m3u8\n"
                                "#EXT-X-STREAM-INF:BANDWIDTH=5000,CODECS=\"avc1.64001f,mp4a.40.2\",AUDIO=\"hi\"\nhigh.m3u8\n";
    // The choice is made in the order default, autoselect, first. A default without a URI ends the
    // search with no separate audio: going on to the next mark would pick the commentary track.
    // The name "en, main" again puts a comma in quotes ahead of the URI. An absent result means
    // there is no second playlist to fetch, not that the master is wrong.
    const struct {
        const char *why;
        QByteArray text;
        std::optional<QString> audio;
    } cases[] = {
        {"DEFAULT=YES wins over the first and an AUTOSELECT one",
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"fr\",AUTOSELECT=YES,URI=\"fr.m3u8\"\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"en\",DEFAULT=YES,AUTOSELECT=YES,URI=\"en/a.m3u8\"\n" + variants,
         QStringLiteral("https://cdn.example.com/show/en/a.m3u8")},
        {"AUTOSELECT=YES without a default",
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"de\",URI=\"de.m3u8\"\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"fr\",AUTOSELECT=YES,URI=\"fr.m3u8\"\n" + variants,
         QStringLiteral("https://cdn.example.com/show/fr.m3u8")},
        {"the first when none is marked",
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"de\",URI=\"https://audio.example.net/de.m3u8\"\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"fr\",URI=\"fr.m3u8\"\n" + variants,
         QStringLiteral("https://audio.example.net/de.m3u8")},
        {"only the chosen variant's group counts; other types and groups are passed over",
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"low\",NAME=\"en\",DEFAULT=YES,URI=\"low-en.m3u8\"\n"
         "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"hi\",NAME=\"en\",DEFAULT=YES,URI=\"subs.m3u8\"\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"en, main\",URI=\"hi-en.m3u8\"\n" + variants,
         QStringLiteral("https://cdn.example.com/show/hi-en.m3u8")},
        {"the default without a URI: the sound is inside the variant",
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"main\",DEFAULT=YES\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"commentary\",AUTOSELECT=YES,URI=\"c.m3u8\"\n" + variants,
         std::nullopt},
        {"a group that no rendition names", variants, std::nullopt},
        {"a variant without an AUDIO attribute",
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"en\",DEFAULT=YES,URI=\"en.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=5000\nhigh.m3u8\n",
         std::nullopt},
    };
    for (const auto &c : cases) {
        const auto master = hls::readMaster(QString::fromLatin1(c.text), base);
        // The same in each row: the renditions must not influence which variant is chosen.
        EXPECT_EQ(master.variant, QStringLiteral("https://cdn.example.com/show/high.m3u8")) << c.why;
        EXPECT_EQ(master.audio, c.audio) << c.why;
        // bestVariant and readMaster both choose a variant, so they are held to the same answer.
        // If they drifted apart, the audio could belong to another variant than the picture.
        EXPECT_EQ(hls::bestVariant(QString::fromLatin1(c.text), base), master.variant) << c.why;
    }
}

// ---------------------------------------------------------------------------------------------
// Variables (EXT-X-DEFINE)

TEST(HlsVariables, SubstitutedInEveryUriOfAMediaPlaylist) {
    // The query value is percent-encoded on purpose: {$tok} has to be inserted as "a%2Fb".
    // Decoded, it would put a slash into the new URLs.
    const QUrl base(QStringLiteral("https://cdn.example.com/v/media.m3u8?tok=a%2Fb&x=1"));
    const hls::Variables master{{QStringLiteral("host"), QStringLiteral("https://media.example.net")}};
    // Uses the three kinds of definition: a value written in the playlist, one taken from the
    // playlist's own URL, and one imported from the master. The map stands before the key tag on
    // purpose, since a map under a key without an IV is refused.
    const QString text = QStringLiteral(
        "#EXTM3U\n#EXT-X-DEFINE:NAME=\"p\",VALUE=\"seg\"\n#EXT-X-DEFINE:QUERYPARAM=\"tok\"\n#EXT-X-DEFINE:IMPORT=\"host\"\n"
        "#EXT-X-MAP:URI=\"{$host}/init.mp4?tok={$tok}\"\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"key?{$p}\"\n#EXTINF:1,\n{$p}1.m4s?tok={$tok}\n#EXTINF:1,\n{$host}/{$p}2.m4s\n"
        "#EXTINF:1,\nliteral{$.m4s\n");
    // The master's variables are handed in, but they count only where an IMPORT asks for them by
    // name.
    const auto r = hls::parseMediaPlaylist(text, base, &master);
    ASSERT_EQ(r.segments.size(), 4);
    // The variable is replaced before the URI is resolved: "{$host}/init.mp4" becomes a full URL
    // and keeps its own host. Resolved first, it would have been taken as a path below
    // cdn.example.com.
    EXPECT_EQ(r.segments[0].url, "https://media.example.net/init.mp4?tok=a%2Fb");
    EXPECT_EQ(r.segments[1].url, "https://cdn.example.com/v/seg1.m4s?tok=a%2Fb");
    EXPECT_EQ(r.segments[1].keyUri, "https://cdn.example.com/v/key?seg");
    EXPECT_EQ(r.segments[2].url, "https://media.example.net/seg2.m4s");
    // "{$" that starts no reference stays as it is.
    EXPECT_EQ(r.segments[3].url, "https://cdn.example.com/v/literal%7B$.m4s");
}

TEST(HlsVariables, AVariableThatIsUndefinedOrDefinedWronglyFailsThePlaylist) {
    // Has "tok" once and "dup" twice, so that a usable query parameter and an ambiguous one can
    // both be asked for. Taking one of the two "dup" values would be a guess, so the playlist is
    // refused.
    const QUrl base(QStringLiteral("https://cdn.example.com/v/media.m3u8?tok=1&dup=1&dup=2"));
    const hls::Variables master{{QStringLiteral("host"), QStringLiteral("h")}};
    // Each text has one mistake and is otherwise usable. In many of them the variable is never
    // referenced, so a wrong definition has to fail by itself and not just when it is used. The
    // last two show that map and key URIs are checked like segment lines.
    const char *cases[] = {
        "#EXTINF:1,\n{$nobody}.ts\n",                                             // undefined
        "#EXT-X-DEFINE:NAME=\"a\",VALUE=\"1\"\n#EXTINF:1,\n{$A}.ts\n",            // names are case-sensitive
        "#EXT-X-DEFINE:NAME=\"a\",VALUE=\"1\"\n#EXT-X-DEFINE:NAME=\"a\",VALUE=\"2\"\n#EXTINF:1,\ns.ts\n", // twice
        "#EXT-X-DEFINE:NAME=\"a\"\n#EXTINF:1,\ns.ts\n",                            // no VALUE
        "#EXT-X-DEFINE:NAME=\"a\",QUERYPARAM=\"tok\",VALUE=\"1\"\n#EXTINF:1,\ns.ts\n", // two kinds
        "#EXT-X-DEFINE:VALUE=\"1\"\n#EXTINF:1,\ns.ts\n",                           // no kind
        "#EXT-X-DEFINE:NAME=\"a b\",VALUE=\"1\"\n#EXTINF:1,\ns.ts\n",              // not a name
        "#EXT-X-DEFINE:QUERYPARAM=\"none\"\n#EXTINF:1,\ns.ts\n",                   // not in the URL
        "#EXT-X-DEFINE:QUERYPARAM=\"dup\"\n#EXTINF:1,\ns.ts\n",                    // twice in the URL
        "#EXT-X-DEFINE:IMPORT=\"other\"\n#EXTINF:1,\ns.ts\n",                      // not in the master
        "#EXT-X-MAP:URI=\"{$nobody}.mp4\"\n#EXTINF:1,\ns.ts\n",
        "#EXT-X-KEY:METHOD=AES-128,URI=\"{$nobody}\"\n#EXTINF:1,\ns.ts\n",
    };
    for (const char *text : cases) {
        try {
            (void)hls::parseMediaPlaylist(QString::fromLatin1(text), base, &master);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const AppError &e) {
            // All these mistakes give the same general message, so the user sees no detail about
            // which variable was at fault.
            EXPECT_EQ(e.message(), S::errExtractionFailed()) << text;
        }
    }
    // A media playlist fetched directly has no master to import from.
    EXPECT_THROW(hls::parseMediaPlaylist("#EXT-X-DEFINE:IMPORT=\"host\"\n#EXTINF:1,\ns.ts\n", base),
                 AppError);
    // A master playlist may not import, and its variables must be defined.
    EXPECT_THROW(hls::readMaster("#EXT-X-DEFINE:IMPORT=\"host\"\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n", base),
                 AppError);
    // The chosen variant's URI holds the undefined name. Left unreplaced, "{$v}.m3u8" would be
    // requested as if it were a real file name.
    EXPECT_THROW(hls::readMaster("#EXT-X-STREAM-INF:BANDWIDTH=1\n{$v}.m3u8\n", base), AppError);
}

TEST(HlsVariables, WhatVariablesMayAddIsCapped) {
    const QUrl base(QStringLiteral("https://cdn.example.com/v/media.m3u8"));
    // A 64 KiB value referenced 300 times over: past the cap, a clear failure instead of 19 MB of URIs.
    QString text = QStringLiteral("#EXT-X-DEFINE:NAME=\"v\",VALUE=\"") + QString(64 * 1024, QLatin1Char('x')) +
                   QStringLiteral("\"\n");
    // The value is defined once and each reference adds about 20 characters, so the text itself
    // stays near 70 KB. Limiting the size of the playlist would therefore not stop the growth;
    // what the variables add up to has to be counted.
    for (int i = 0; i < 300; ++i) text += QStringLiteral("#EXTINF:1,\n{$v}.ts\n");
    try {
        (void)hls::parseMediaPlaylist(text, base);
        ADD_FAILURE() << "accepted";
    } catch (const AppError &e) {
        // Compares only the start of the message, so the cap that follows it can change without
        // touching this test.
        EXPECT_TRUE(e.message().startsWith("Playlist variables expand past")) << e.message().toStdString();
    }
    QString many;
    // One definition more than the cap allows. The names v0, v1 and so on differ, because a
    // repeated name is an error of its own and would hide whether the cap was reached.
    for (qsizetype i = 0; i <= hls::kVariableCap; ++i)
        many += QStringLiteral("#EXT-X-DEFINE:NAME=\"v%1\",VALUE=\"1\"\n").arg(i);
    // A plain segment follows the definitions and uses none of them, so the refusal comes from
    // their number alone.
    EXPECT_THROW(hls::parseMediaPlaylist(many + "#EXTINF:1,\ns.ts\n", base), AppError);
}
