/*
 * Runs the MP4 to M4A extractor on inputs made by ffmpeg and on inputs built byte by byte, and
 * checks the output's boxes and sample bytes, the failure messages, progress, cancelling, read
 * counts and memory. The built inputs grow from the inside out: the table helpers make stbl boxes,
 * trakWith wraps them in a track, moovWith in a moov, and SynthFile puts that behind an mdat of
 * known bytes. run() writes such an input, waits for the extraction and returns "ok" or the
 * failure text, plus the output's mdat body for comparison. Tests that pass callbacks call the
 * extractor directly.
 */
#include "media/m4a_extractor.h"
#include "media/m4a_extractor_test_access.h"

#include "media/media_fixtures.h"
#include "support/event_loop.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::test::media;
using zorbel::test::runSync;

namespace {

// The explicit length of 32 is needed because the text holds zero bytes, where a plain C string
// would end. The literal is split after \x20 because a hex escape takes every hex digit that
// follows, and the f of "ftyp" is one. The first four bytes are the box's own size, 0x20 = 32.
const QByteArray kFixedFtyp("\0\0\0\x20" "ftypM4A \0\0\x02\0" "M4A mp42isommp41", 32);

// ---- synthetic inputs -----------------------------------------------------------------------------

QByteArray stszConstant(quint32 size, quint32 count) { return fullBox("stsz", 0, 0, u32(size) + u32(count)); }
// A leading sample size of 0 tells the reader that a table with one size per sample follows; any
// other value is the size of all samples, and then no table is present.
QByteArray stszTable(const QList<quint32> &sizes) {
    QByteArray b = u32(0) + u32(quint32(sizes.size()));
    for (auto s : sizes) b += u32(s);
    return fullBox("stsz", 0, 0, b);
}
QByteArray stco(const QList<quint32> &offsets) {
    QByteArray b = u32(quint32(offsets.size()));
    for (auto o : offsets) b += u32(o);
    return fullBox("stco", 0, 0, b);
}
QByteArray co64(const QList<quint64> &offsets) {
    QByteArray b = u32(quint32(offsets.size()));
    for (auto o : offsets) b += u64(o);
    return fullBox("co64", 0, 0, b);
}
// Each entry is three words: the first chunk it applies to (counted from 1), the samples in each
// of those chunks, and a sample description index, fixed at 1 here.
QByteArray stsc(const QList<std::pair<quint32, quint32>> &entries) {
    QByteArray b = u32(quint32(entries.size()));
    for (const auto &[first, perChunk] : entries) b += u32(first) + u32(perChunk) + u32(1);
    return fullBox("stsc", 0, 0, b);
}
// This and the stts below declare zero entries. Extraction succeeds with them, so the tests can
// leave codec and timing data out.
const QByteArray kStsd = fullBox("stsd", 0, 0, u32(0));
const QByteArray kStts = fullBox("stts", 0, 0, u32(0));

// The handler decides whether the track counts as sound ("soun"). The caller supplies the whole
// stbl body, so a test can omit, repeat or damage a table by what it concatenates.
QByteArray trakWith(const char *handler, const QByteArray &stblBody, quint32 trackId = 1) {
    return box("trak", tkhd(trackId, 1000) +
                           box("mdia", mdhd(44100) + hdlr(handler) + box("minf", box("stbl", stblBody))));
}

// A file of ftyp, one mdat whose payload byte i is char(i * 7 + 3), then the moov.
struct SynthFile {
    // These 24 bytes must match what build() puts before the payload: 8 + 4 + 4 for the ftyp and 8
    // for the mdat header. All chunk offsets made with P() depend on it.
    static constexpr qint64 kPayloadStart = 16 + 8; // a 16-byte ftyp, then the mdat header
    static constexpr int kPayloadSize = 4000;
    QByteArray moov;

    static QByteArray payload() {
        QByteArray p(kPayloadSize, '\0');
        // The step 7 is odd, so the low byte runs through all 256 values before it repeats.
        // Samples taken from a place a few bytes off therefore compare unequal.
        for (int i = 0; i < p.size(); ++i) p[i] = char(i * 7 + 3);
        return p;
    }
    // The moov comes last, so its length does not move the payload, and chunk offsets can be
    // written into it before its size is known.
    QByteArray build() const { return box("ftyp", QByteArray("isom", 4) + u32(0)) + box("mdat", payload()) + moov; }
    // The bytes of the input file from `offset` (a file offset) on.
    static QByteArray at(qint64 offset, qint64 size) { return payload().mid(offset - kPayloadStart, size); }
};

// Turns a position in the payload into a file offset as a chunk table stores it: P(0) is 24 and
// P(100) is 124. Positions past the payload are allowed and give offsets outside the file.
constexpr quint32 P(qint64 payloadOffset) { return quint32(SynthFile::kPayloadStart + payloadOffset); }

// With an empty list the result is still a valid moov with an mvhd, which is how the case without
// any track is made.
QByteArray moovWith(const QList<QByteArray> &traks) {
    QByteArray body = mvhd(1000, 1000);
    for (const auto &t : traks) body += t;
    return box("moov", body);
}

class ExtractorTest : public ::testing::Test {
protected:
    // Google Test builds a new fixture object for each test, so each test gets its own directory,
    // and it is removed with the object. Within one test, repeated run() calls overwrite the same
    // two files.
    QTemporaryDir dir;
    QString path(const QString &name) const { return dir.filePath(name); }

    // Extracts from `input`; returns the samples of the output's mdat, or the failure message.
    QString run(const QByteArray &input, QByteArray *mdatBody = nullptr, QByteArray *output = nullptr) {
        writeFile(path("in.mp4"), input);
        // Only the extractor's own exception becomes a message. Any other type leaves run() and
        // fails the test, which the test with damaged inputs relies on.
        try {
            runSync(M4aExtractor::extract(path("in.mp4"), path("out.m4a")));
        } catch (const M4aExtractException &e) {
            return e.message();
        }
        const QByteArray out = readFile(path("out.m4a"));
        if (output) *output = out;
        const auto top = topBoxes(out);
        // The body is handed over only when the output has exactly three top-level boxes;
        // otherwise the caller's array stays as it was, and its comparison fails if it expects
        // bytes. Cutting off top[2].header rather than 8 also fits a 16-byte header.
        if (mdatBody && top.size() == 3) *mdatBody = out.mid(top[2].offset + top[2].header, top[2].size - top[2].header);
        return QStringLiteral("ok");
    }
};

} // namespace

// ---- real inputs made by ffmpeg -------------------------------------------------------------------

class ExtractorWithFfmpegInputs : public ::testing::TestWithParam<const char *> {
protected:
    // Shared by all parameters of the suite, so ffmpeg encodes the two inputs once. It is a
    // pointer so that the directory is created and removed by the suite's setup and teardown.
    static inline QTemporaryDir *dir = nullptr;
    static void SetUpTestSuite() {
        dir = new QTemporaryDir;
        for (const QString layout : {"faststart", "moov_at_end"}) {
            QStringList args{"-f", "lavfi", "-i", "testsrc=duration=3:size=160x120:rate=25", "-f", "lavfi", "-i",
                             "sine=duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};
            // Without this flag ffmpeg writes the moov after the media data; with it the moov is
            // moved to the front.
            if (layout == "faststart") args << "-movflags" << "+faststart";
            ffmpeg(args << dir->filePath(layout + ".mp4"));
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
};

TEST_P(ExtractorWithFfmpegInputs, OutputHasTheFixedFtypTheInputsAudioPacketsAndTheRightChunkOffset) {
    const QString in = dir->filePath(QString::fromLatin1(GetParam()) + ".mp4");
    const QString out = dir->filePath(QString::fromLatin1(GetParam()) + ".m4a");
    ASSERT_TRUE(QFile::exists(in)) << "ffmpeg did not make the fixture";
    const auto inTop = topBoxes(readFile(in));
    // Confirms that the fixture really has the layout its name claims: the second box is the moov
    // for "faststart" and something else for "moov_at_end". If ffmpeg made both alike, one layout
    // would go untested.
    EXPECT_EQ(inTop[1].type == "moov", QString::fromLatin1(GetParam()) == "faststart");

    int calls = 0;
    // Starting at -1 lets any first value pass, and from then on each reported count must be
    // strictly larger than the one before.
    qint64 lastDone = -1, lastTotal = -1;
    runSync(M4aExtractor::extract(in, out, [] { return false; }, [&](qint64 d, qint64 t) {
        ++calls;
        EXPECT_GT(d, lastDone);
        lastDone = d;
        lastTotal = t;
    }));

    const QByteArray m4a = readFile(out);
    EXPECT_EQ(m4a.left(32), kFixedFtyp);
    const auto top = topBoxes(m4a);
    ASSERT_EQ(top.size(), 3);
    EXPECT_EQ(top[1].type, "moov");
    EXPECT_EQ(top[2].type, "mdat");
    const QByteArray moov = m4a.mid(top[1].offset, top[1].size);
    const QByteArray stcoOut = *find(moov, {"trak", "mdia", "minf", "stbl", "stco"});
    // In a full box the size, the type and the version with flags take 4 bytes each, so the entry
    // count lies at 12 and the first chunk offset at 16.
    EXPECT_EQ(rd32(stcoOut, 12), 1u);
    // The one chunk starts behind the 32-byte ftyp, the moov and the 8-byte mdat header.
    EXPECT_EQ(rd32(stcoOut, 16), quint32(32 + moov.size() + 8));
    EXPECT_EQ(childrenOf(moov, "trak").size(), 1);

    EXPECT_EQ(decodeErrors(out), QByteArray());
    EXPECT_EQ(streamTypes(out), QStringList{"audio"});
    const QByteArray audio = packets(in, "a");
    // Three seconds at 44,100 Hz in AAC packets of 1,024 samples make about 129. The lower bound
    // keeps the next comparison from passing on two empty listings.
    EXPECT_GT(audio.count('\n'), 100);
    EXPECT_EQ(packets(out, "a"), audio);
    EXPECT_EQ(calls, audio.count('\n')) << "one progress call per sample";
    EXPECT_EQ(lastDone, lastTotal);
    EXPECT_EQ(lastTotal, top[2].size - 8);
}

// The names must equal the layouts in SetUpTestSuite, because the test builds its input path from
// them.
INSTANTIATE_TEST_SUITE_P(Layouts, ExtractorWithFfmpegInputs, ::testing::Values("faststart", "moov_at_end"));

// ---- synthetic inputs -----------------------------------------------------------------------------

TEST_F(ExtractorTest, TheStscWalkPlacesSamplesChunkByChunk) {
    // All sizes differ, so a sample given the wrong size or order changes the expected bytes.
    const QList<quint32> sizes{1, 2, 3, 4, 5};
    const QList<quint32> chunks{P(0), P(100), P(200), P(300)};
    const struct {
        // An entry holds until the next entry's first chunk, and the last one until the final
        // chunk. With the single entry (2, 5), chunk 1 lies before every entry and gets nothing,
        // so all five samples follow each other from P(100): at 100, 101, 103, 106 and 110.
        QList<std::pair<quint32, quint32>> stscEntries;
        QList<std::pair<quint32, quint32>> places; // (file offset, size) of each sample in order
        const char *result;
    } cases[] = {
        // (1, 2) and (3, 1) over four chunks: chunk 1 gets samples 0 and 1, chunk 2 samples 2 and 3,
        // chunk 3 sample 4, chunk 4 nothing
        {{{1, 2}, {3, 1}}, {{P(0), 1}, {P(1), 2}, {P(100), 3}, {P(103), 4}, {P(200), 5}}, "ok"},
        // more places than samples: the extra places are not used
        {{{1, 3}}, {{P(0), 1}, {P(1), 2}, {P(3), 3}, {P(100), 4}, {P(104), 5}}, "ok"},
        // fewer places than samples
        {{{1, 1}}, {}, "sample tables disagree: 4 offsets, 5 sizes"},
        {{{2, 5}}, {{P(100), 1}, {P(101), 2}, {P(103), 3}, {P(106), 4}, {P(110), 5}}, "ok"},
        {{}, {}, "sample tables disagree: 0 offsets, 5 sizes"},
    };
    for (const auto &c : cases) {
        SynthFile f;
        f.moov = moovWith({trakWith("soun", kStsd + kStts + stszTable(sizes) + stsc(c.stscEntries) + stco(chunks))});
        // Fresh for each case: a failed run leaves it empty, which matches the empty list of
        // places in the failing cases.
        QByteArray samples;
        EXPECT_EQ(run(f.build(), &samples), QString::fromLatin1(c.result));
        QByteArray expected;
        for (const auto &[offset, size] : c.places) expected += SynthFile::at(offset, size);
        EXPECT_EQ(samples, expected);
    }
}

TEST_F(ExtractorTest, SampleSizesAndChunkOffsetsComeFromTheirTables) {
    // The constant size gives 3 * 4 = 12 bytes in a row from P(10). In the second case both offset
    // tables are present and the stco points at P(0) twice, so reading it instead of the co64
    // would yield other bytes.
    const struct {
        const char *what;
        QByteArray stblBody;
        QByteArray expected;
    } cases[] = {
        {"a constant sample size of 4 with a count of 3", stszConstant(4, 3) + stsc({{1, 3}}) + stco({P(10)}),
         SynthFile::at(P(10), 12)},
        {"co64 wins over stco", stszTable({2, 2}) + stsc({{1, 1}}) + stco({P(0), P(0)}) + co64({P(500), P(900)}),
         SynthFile::at(P(500), 2) + SynthFile::at(P(900), 2)},
    };
    for (const auto &c : cases) {
        SynthFile f;
        f.moov = moovWith({trakWith("soun", kStsd + c.stblBody)});
        QByteArray samples;
        EXPECT_EQ(run(f.build(), &samples), "ok") << c.what;
        EXPECT_EQ(samples, c.expected) << c.what;
    }
}

TEST_F(ExtractorTest, TheFirstSoundTrackIsTakenAndRewrittenAsOneChunk) {
    // The video track comes first in the moov and has complete tables, so taking the first track
    // without looking at its handler would give its bytes.
    const QByteArray videoStbl = kStsd + stszConstant(10, 2) + stsc({{1, 2}}) + stco({P(0)});
    // The two samples lie in separate chunks, 40 bytes apart, so the output has to join them. The
    // three boxes at the end test which other stbl children survive.
    const QByteArray firstAudio = kStsd + kStts + stszTable({3, 5}) + stsc({{1, 1}}) + stco({P(40), P(80)}) +
                                  fullBox("sgpd", 0, 0, u32(0)) + fullBox("sbgp", 0, 0, u32(0)) + box("free", "x");
    const QByteArray secondAudio = kStsd + stszConstant(7, 1) + stsc({{1, 1}}) + stco({P(60)});
    SynthFile f;
    const QByteArray mvhdIn = mvhd(600, 1234, 0, 9);
    f.moov = box("moov", mvhdIn + trakWith("vide", videoStbl, 1) + box("udta", "meta") +
                             trakWith("soun", firstAudio, 2) + trakWith("soun", secondAudio, 3));
    QByteArray samples, out;
    ASSERT_EQ(run(f.build(), &samples, &out), "ok");
    EXPECT_EQ(samples, SynthFile::at(P(40), 3) + SynthFile::at(P(80), 5));

    const auto top = topBoxes(out);
    const QByteArray moov = out.mid(top[1].offset, top[1].size);
    QByteArrayList types;
    // Starting at 8 skips the moov's own header, so the walk sees its children.
    for (const auto &c : mp4::children(moov, 8, moov.size())) types << c.type;
    EXPECT_EQ(types, (QByteArrayList{"mvhd", "trak"}));
    EXPECT_EQ(*find(moov, {"mvhd"}), mvhdIn) << "the mvhd is the input's, unchanged";
    const QByteArray trak = *find(moov, {"trak"});
    // In a version 0 tkhd the track_ID follows the 12-byte full box header and two 4-byte times,
    // hence offset 20. The value 2 shows that the track is not renumbered.
    EXPECT_EQ(rd32(*find(trak, {"tkhd"}), 20), 2u) << "the tkhd keeps its track_ID";
    const QByteArray stbl = *find(trak, {"mdia", "minf", "stbl"});
    types.clear();
    for (const auto &c : mp4::children(stbl, 8, stbl.size())) types << c.type;
    // The sample group boxes sgpd and sbgp are gone, while the free box stays in its place. The
    // old stsc and stco are taken out and new ones stand at the end.
    EXPECT_EQ(types, (QByteArrayList{"stsd", "stts", "stsz", "free", "stsc", "stco"}));
    // One entry: from chunk 1 on, 2 samples per chunk, description 1.
    EXPECT_EQ(*find(stbl, {"stsc"}), fullBox("stsc", 0, 0, u32(1) + u32(1) + u32(2) + u32(1)));
    const qint64 firstSample = 32 + moov.size() + 8;
    EXPECT_EQ(*find(stbl, {"stco"}), fullBox("stco", 0, 0, u32(1) + u32(quint32(firstSample))));
    // Ties the stored offset to the place where the mdat body really begins, not just to the sum
    // of the sizes.
    EXPECT_EQ(top[2].offset + 8, firstSample);
    EXPECT_EQ(*find(stbl, {"stsz"}), stszTable({3, 5}));
}

TEST_F(ExtractorTest, FailureMessagesFollowTheSteps) {
    // A complete set of tables for one 4-byte sample, used where the fault lies outside the stbl.
    const QByteArray good = kStsd + stszTable({4}) + stsc({{1, 1}}) + stco({P(0)});
    const QByteArray noMinf = box("trak", tkhd(1, 1) + box("mdia", mdhd(44100) + hdlr("soun")));
    // The 8 bytes hold only the version with flags and the field after it; the handler type would
    // come next, so the box ends before it.
    const QByteArray shortHdlr = box("trak", box("mdia", box("hdlr", QByteArray(8, '\0'))));
    SynthFile f;
    // Each call replaces f.moov and returns a finished file, so the cases can share one SynthFile
    // without affecting each other.
    auto file = [&](const QByteArray &moov) {
        f.moov = moov;
        return f.build();
    };
    // Two 4-byte samples fit the file by size, but the chunk starts far behind its end. This is
    // reported when the samples are read and not as a broken table.
    const QByteArray beyondFile = file(moovWith({trakWith("soun", kStsd + stszTable({4, 4}) + stsc({{1, 2}}) + stco({P(100000)}))}));
    QByteArray truncatedMoov = file(moovWith({trakWith("soun", good)}));
    // The moov is the last box, so its header now claims 10 bytes more than the file holds.
    truncatedMoov.chop(10);
    const struct {
        QByteArray input;
        // Several numbers are picked to defeat a simple check. Sizes of 3000 and 3000 each fit the
        // file, but their sum of 6000 does not. The co64 offset 0xfffffffffffffffc is 2^64 - 4, so
        // adding the first 4-byte sample wraps round to 0, which would look like a valid position.
        const char *message;
    } cases[] = {
        {box("ftyp", "isom") + box("mdat", "x"), "no moov box"},
        {QByteArray(), "no moov box"},
        {file(box("moov", trakWith("soun", good))), "no mvhd"},
        {file(moovWith({trakWith("vide", good)})), "this file has no audio track"},
        {file(moovWith({})), "this file has no audio track"},
        {file(moovWith({noMinf})), "no stbl"},
        {file(moovWith({trakWith("soun", kStsd + stsc({{1, 1}}) + stco({P(0)}))})), "no stsz"},
        {file(moovWith({trakWith("soun", kStsd + stszTable({4}) + stsc({{1, 1}}))})), "no chunk offset table"},
        {file(moovWith({trakWith("soun", kStsd + stszTable({4}) + stco({P(0)}))})), "no stsc"},
        // the moov of a fragmented file: nothing to extract, which must not pass as success
        {file(moovWith({trakWith("soun", kStsd + stszTable({}) + stsc({}) + stco({}))})), "the audio track has no samples"},
        {beyondFile, "the file ends inside a sample"},
        // lying and truncated boxes
        {truncatedMoov, "broken moov box"},
        {file(moovWith({shortHdlr})), "broken hdlr box"},
        {file(moovWith({trakWith("soun", kStsd + stszConstant(1000, 4000000) + stsc({{1, 1}}) + stco({P(0)}))})), "broken stsz box"},
        {file(moovWith({trakWith("soun", kStsd + fullBox("stsz", 0, 0, u32(0) + u32(1000000) + u32(4)) + stsc({{1, 1}}) + stco({P(0)}))})),
         "broken stsz box"},
        {file(moovWith({trakWith("soun", kStsd + stszTable({0x7fffffff}) + stsc({{1, 1}}) + stco({P(0)}))})), "broken stsz box"},
        {file(moovWith({trakWith("soun", kStsd + stszTable({4}) + stsc({{1, 1}}) + fullBox("stco", 0, 0, u32(50) + u32(0)))})),
         "broken stco box"},
        {file(moovWith({trakWith("soun", kStsd + stszTable({4}) + stsc({{1, 1}}) + fullBox("co64", 0, 0, u32(9)))})), "broken co64 box"},
        {file(moovWith({trakWith("soun", kStsd + stszTable({4}) + fullBox("stsc", 0, 0, u32(3) + u32(1)) + stco({P(0)}))})),
         "broken stsc box"},
        {file(moovWith({trakWith("soun", kStsd + stszTable({4}) + stsc({{0, 1}}) + stco({P(0)}))})), "broken stsc box"},
        // a first_chunk that does not grow
        {file(moovWith({trakWith("soun", kStsd + stszTable({4, 4}) + stsc({{1, 1}, {1, 1}}) + stco({P(0), P(8)}))})),
         "broken stsc box"},
        {file(moovWith({trakWith("soun", kStsd + stszTable({4, 4}) + stsc({{2, 1}, {1, 1}}) + stco({P(0), P(8)}))})),
         "broken stsc box"},
        // sizes each inside the file but adding up to more than it holds
        {file(moovWith({trakWith("soun", kStsd + stszTable({3000, 3000}) + stsc({{1, 2}}) + stco({P(0)}))})), "broken stsz box"},
        {file(moovWith({trakWith("soun", kStsd + stszTable({4, 4}) + stsc({{1, 2}}) + co64({0xfffffffffffffffcULL}))})),
         "broken co64 box"},
    };
    for (const auto &c : cases) EXPECT_EQ(run(c.input), QString::fromLatin1(c.message)) << c.message;
}

TEST_F(ExtractorTest, CancelIsPolledBeforeEachSample) {
    SynthFile f;
    f.moov = moovWith({trakWith("soun", kStsd + stszConstant(10, 5) + stsc({{1, 5}}) + stco({P(0)}))});
    writeFile(path("in.mp4"), f.build());
    int polls = 0;
    QList<qint64> done;
    try {
        // The callback answers false three times and true on the fourth poll, so exactly three of
        // the five samples may be copied.
        runSync(M4aExtractor::extract(path("in.mp4"), path("out.m4a"), [&] { return ++polls > 3; },
                                      [&](qint64 d, qint64 t) {
                                          // The total covers the whole track, 5 * 10 bytes, and is
                                          // the same in every call even though the run is cut
                                          // short.
                                          EXPECT_EQ(t, 50);
                                          done << d;
                                      }));
        FAIL() << "no failure";
    } catch (const M4aExtractException &e) {
        EXPECT_EQ(e.message(), "cancelled");
        EXPECT_EQ(e.toString(), "M4aExtractException: cancelled");
    }
    // Three samples of 10 bytes were reported before the fourth poll stopped the run; polling
    // after the copy instead would add a 40.
    EXPECT_EQ(done, (QList<qint64>{10, 20, 30}));
}

TEST_F(ExtractorTest, TheMdatHeaderGrowsTo16BytesPastTheLimit) {
    // total + 8 == 2^32 - 16 keeps the 8-byte header; one byte more takes the 16-byte one. The input
    // is a sparse file and the run is cancelled before the first sample, so nothing big is written.
    const struct {
        quint32 lastSample;
        int header;
    } cases[] = {{1000, 8}, {1001, 16}};
    for (const auto &c : cases) {
        // With 1000 as the last size the total is 4294967272, and adding the 8-byte header gives
        // 4294967280 = 2^32 - 16. With 1001 it is one byte past that.
        const QList<quint32> sizes{4294967272u - 1000u, c.lastSample};
        const quint64 total = quint64(sizes[0]) + sizes[1];
        QByteArray moov;
        // The moov contains an offset that depends on its own size. The first pass uses 32 only to
        // learn the size, the second stores 32 + size. An stco entry has a fixed width, so the
        // size does not change again and the loop ends.
        for (quint32 chunk = 0; moov.isEmpty() || quint32(32 + moov.size()) != chunk;) {
            chunk = quint32(32 + moov.size()); // the samples start right after ftyp and moov
            moov = moovWith({trakWith("soun", kStsd + stszTable(sizes) + stsc({{1, 2}}) + stco({chunk}))});
        }
        const QByteArray head = box("ftyp", QByteArray("isom", 4) + u32(0) + QByteArray("isom", 4) + QByteArray(12, ' '));
        ASSERT_EQ(head.size(), 32);
        {
            // The inner scope closes the file, so everything is written out before the extractor
            // opens it.
            QFile in(path("big.mp4"));
            ASSERT_TRUE(in.open(QIODevice::WriteOnly | QIODevice::Truncate));
            in.write(head + moov);
            // Extending the file makes it large enough for the declared sizes, which would
            // otherwise be refused as a broken stsz. No mdat header is written, as samples are
            // found by file offset.
            ASSERT_TRUE(in.resize(32 + moov.size() + qint64(total)));
        }
        // The first poll already cancels. The ftyp, the moov and the mdat header have been written
        // by then and stay on disk, which is what the checks below read.
        EXPECT_THROW(runSync(M4aExtractor::extract(path("big.mp4"), path("out.m4a"), [] { return true; })), M4aExtractException);
        const QByteArray out = readFile(path("out.m4a"));
        // The moov's size is at byte 32. The view is cut where the moov ends because the mdat
        // header behind it declares about 4 GiB that were never written.
        const auto top = topBoxes(out.left(32 + rd32(out, 32)));
        ASSERT_EQ(top.size(), 2);
        const QByteArray moovOut = out.mid(top[1].offset, top[1].size);
        const qint64 mdatAt = 32 + moovOut.size();
        ASSERT_EQ(out.size(), mdatAt + c.header);
        EXPECT_EQ(out.mid(mdatAt + 4, 4), "mdat");
        if (c.header == 8) {
            EXPECT_EQ(rd32(out, mdatAt), 4294967280u);
        } else {
            // A 32-bit size of 1 announces that the real size follows the type as a 64-bit number,
            // and that size includes the 16 header bytes.
            EXPECT_EQ(rd32(out, mdatAt), 1u);
            EXPECT_EQ(rd64(out, mdatAt + 8), total + 16);
        }
        // The longer header moves the first sample by 8 bytes, so the chunk offset has to follow
        // the choice of header.
        EXPECT_EQ(rd32(*find(moovOut, {"trak", "mdia", "minf", "stbl", "stco"}), 16), quint32(mdatAt + c.header));
    }
}

TEST_F(ExtractorTest, ALongExtractionHandsTheEventLoopTurns) {
    // 60,000 samples of 100 bytes in 60 chunks of 1,000.
    const quint32 count = 60000;
    const QByteArray ftyp = box("ftyp", QByteArray("isom", 4) + u32(0));
    QList<quint32> chunks;
    for (quint32 c = 0; c < 60; ++c) chunks << quint32(ftyp.size() + 8 + c * 100000);
    const QByteArray moov = moovWith({trakWith("soun", kStsd + stszConstant(100, count) + stsc({{1, 1000}}) + stco(chunks))});
    QByteArray media(qint64(count) * 100, '\0');
    // 251 is prime and does not divide evenly into 100-byte samples, so neighbouring samples
    // differ and a swap would show.
    for (qint64 i = 0; i < media.size(); ++i) media[i] = char(i % 251);
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    // An interval of 0 makes the timer fire whenever the event loop gets a turn, so the ticks
    // count how often the extraction let go.
    timer.start(0);
    QByteArray samples;
    EXPECT_EQ(run(ftyp + box("mdat", media) + moov, &samples), "ok");
    timer.stop();
    // A plain truth check, so that a mismatch does not print two arrays of 6 MB each.
    EXPECT_TRUE(samples == media);
    EXPECT_GE(ticks, 2);
}

namespace {

// Resident memory of this process in bytes.
qint64 residentBytes() {
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    // The second field of statm is the resident size in pages, counted here as 4096 bytes each. If
    // the file cannot be read the result is 0.
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : 0;
}

} // namespace

namespace {

// What this process has read so far: bytes and read calls (/proc/self/io).
struct ReadCounts {
    qint64 bytes = 0;
    qint64 calls = 0;
};
// rchar and syscr count bytes and read calls of the whole process, including reads served from the
// page cache. Only the difference between two calls says anything about the code in between. Both
// values stay 0 if the file cannot be opened.
ReadCounts readCounts() {
    QFile f(QStringLiteral("/proc/self/io"));
    ReadCounts counts;
    if (!f.open(QIODevice::ReadOnly)) return counts;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("rchar: ")) counts.bytes = line.mid(7).toLongLong();
        if (line.startsWith("syscr: ")) counts.calls = line.mid(7).toLongLong();
    }
    return counts;
}

} // namespace

TEST_F(ExtractorTest, OnlyTheSamplesAreReadAndNeighboursInOneCall) {
    // 40 audio chunks of 10 samples of 100 bytes, as in an interleaved file: either 2 MiB of other
    // bytes between two chunks (a sparse file: the gaps cost no disk), or the chunks back to back.
    const int chunks = 40;
    const struct {
        const char *layout;
        qint64 gap;
        // With gaps each chunk needs a read of its own, so 40 + 10 calls are allowed. Back to
        // back, the 40,000 bytes must arrive in a few large reads, so reading chunk by chunk would
        // break the limit of 10.
        qint64 mostCalls; // read calls for the samples, the headers' few reads aside
    } cases[] = {
        {"chunks 2 MiB apart", 2 * 1048576, chunks + 10},
        {"chunks back to back", 0, 10},
    };
    for (const auto &c : cases) {
        const QByteArray ftyp = box("ftyp", QByteArray("isom", 4) + u32(0));
        const qint64 first = ftyp.size() + 16; // behind a 64-bit mdat header
        QList<quint64> offsets;
        // Each chunk is 1,000 bytes long, so the stride is 1,000 plus the gap. With 2 MiB gaps the
        // offsets spread over about 80 MiB.
        for (int i = 0; i < chunks; ++i) offsets << quint64(first + i * (1000 + c.gap));
        const QByteArray moov = moovWith({trakWith("soun", kStsd + stszConstant(100, chunks * 10) + stsc({{1, 10}}) + co64(offsets))});
        const qint64 mdatBody = chunks * (1000 + c.gap);
        QByteArray expected;
        {
            QFile in(path("in.mp4"));
            ASSERT_TRUE(in.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // The size word 1 selects the 64-bit size, which covers its 16-byte header as well as
            // the body.
            in.write(ftyp + u32(1) + QByteArray("mdat", 4) + u64(quint64(16 + mdatBody)));
            for (int i = 0; i < chunks; ++i) {
                const QByteArray chunk(1000, char('a' + i % 26));
                // Seeking past the end and then writing leaves a hole, which is what keeps the
                // gaps sparse.
                ASSERT_TRUE(in.seek(qint64(offsets[i])));
                in.write(chunk);
                expected += chunk;
            }
            ASSERT_TRUE(in.seek(first + mdatBody));
            in.write(moov);
        }
        // The two snapshots enclose nothing but the extraction; the output is read back only after
        // the second, so that its bytes are not counted.
        const ReadCounts before = readCounts();
        runSync(M4aExtractor::extract(path("in.mp4"), path("out.m4a")));
        const ReadCounts after = readCounts();
        const QByteArray out = readFile(path("out.m4a"));
        EXPECT_TRUE(out.endsWith(expected)) << c.layout;
        // The samples (40,000 bytes) and the headers (the moov, under 1 KB): nothing of the gaps.
        EXPECT_LT(after.bytes - before.bytes, 64 * 1024) << c.layout;
        EXPECT_LE(after.calls - before.calls, c.mostCalls) << c.layout;
    }
}

TEST_F(ExtractorTest, AnStscWhoseChunkRangesOverlapFailsAtOnce) {
    // 350,000 chunks and 100,000 stsc entries whose first_chunk goes 1, 350,000, 1, 350,000...: each
    // entry starting at 1 would cover every chunk again (with 0 samples per chunk), 10^10 steps of
    // walk. A first_chunk that does not grow is a broken table.
    const quint32 chunks = 350000;
    QList<quint32> offsets(chunks, P(0));
    QList<std::pair<quint32, quint32>> entries;
    // Even entries are (1, 0) and odd ones (350000, 1). The third entry goes back to chunk 1,
    // which is where the table stops growing. The 50,000 odd entries give one sample each,
    // matching the stsz count.
    for (int i = 0; i < 100000; ++i) entries << std::pair<quint32, quint32>(i % 2 ? chunks : 1, i % 2 ? 1 : 0);
    SynthFile f;
    // one sample per entry that names the last chunk: the samples last until the final entry
    f.moov = moovWith({trakWith("soun", kStsd + stszConstant(1, 50000) + stsc(entries) + stco(offsets))});
    // 350,000 offsets of 4 bytes and 100,000 entries of 12 bytes make 2.6 MB, so this confirms
    // that the tables were really built at full length.
    ASSERT_GT(f.build().size(), 2500000);
    EXPECT_EQ(run(f.build()), "broken stsc box");
}

TEST_F(ExtractorTest, TenMillionSamplesInTenMegabytesExtractWithFlatMemory) {
    // A constant sample size of 1 and a count of 10,000,000: the sizes fit the file, so the tables
    // are honest; the walk reads them in place and the copy reads the samples a buffer at a time.
    const quint32 count = 10000000;
    const QByteArray ftyp = box("ftyp", QByteArray("isom", 4) + u32(0));
    QByteArray media(count, Qt::Uninitialized);
    for (qint64 i = 0; i < media.size(); ++i) media[i] = char(i * 13 + 5);
    const QByteArray moov = moovWith({trakWith("soun", kStsd + stszConstant(1, count) + stsc({{1, count}}) +
                                                           stco({quint32(ftyp.size() + 8)}))});
    writeFile(path("in.mp4"), ftyp + box("mdat", media) + moov);
    // Taken while the 10 MB of media are already in memory, so that they do not count as growth
    // caused by the extraction.
    const qint64 before = residentBytes();
    qint64 peak = before;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&peak] { peak = std::max(peak, residentBytes()); });
    // The samples are taken on this same thread, so the peak is seen only at moments when the
    // extraction returns to the event loop.
    sampler.start(1);
    qint64 lastDone = 0;
    runSync(M4aExtractor::extract(path("in.mp4"), path("out.m4a"), {}, [&lastDone](qint64 done, qint64) { lastDone = done; }));
    sampler.stop();
    // Each sample is one byte, so the final byte count equals the sample count.
    EXPECT_EQ(lastDone, count);
    const QByteArray out = readFile(path("out.m4a"));
    EXPECT_TRUE(out.right(count) == media);
    // The limit is well below what a list with one entry per sample would need: at 8 bytes per
    // offset, 10,000,000 samples take 80 MB.
    EXPECT_LT(peak - before, 16 * 1024 * 1024) << "peak " << peak << " before " << before;
}

TEST_F(ExtractorTest, AMissingInputIsAFileSystemError) {
    // A file that cannot be opened is reported with a different exception type from one with bad
    // contents, so callers have to handle both.
    EXPECT_THROW(runSync(M4aExtractor::extract(path("missing.mp4"), path("out.m4a"))), FilesystemError);
}

TEST_F(ExtractorTest, TruncatedAndCorruptedInputsFailCleanly) {
    // Every cut of a real input and random byte changes in its moov: each run either extracts or fails
    // with M4aExtractException, never anything else (run under ASan or valgrind to see the reads).
    ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10", "-f", "lavfi", "-i", "sine=duration=1",
            "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", path("fix.mp4")});
    const QByteArray input = readFile(path("fix.mp4"));
    ASSERT_GT(input.size(), 1000);
    const auto top = topBoxes(input);
    // Stays 0 when no moov is found, and the assertion below then stops the test before any
    // damaged copies are made.
    qint64 moovEnd = 0;
    for (const auto &b : top)
        if (b.type == "moov") moovEnd = b.offset + b.size;
    ASSERT_GT(moovEnd, 0);
    const QList<QByteArray> inputs = damagedCopies(input, 5, moovEnd, 2000, 11);
    int extracted = 0;
    for (const auto &in : inputs)
        if (run(in) == "ok") ++extracted;
    // Both outcomes have to occur. If no copy extracted, or all of them did, the damage would be
    // too heavy or too light to exercise both paths.
    EXPECT_GT(extracted, 0);
    EXPECT_LT(extracted, inputs.size());
}

// Compares the extractor's own ftyp with the constant directly, so a wrong ftyp shows up here
// without ffmpeg or an input file.
TEST(M4aExtractorHelpers, FixedFtyp) { EXPECT_EQ(M4aExtractorTestAccess::ftyp(), kFixedFtyp); }
