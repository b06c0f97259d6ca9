/*
 * Exercises the joining of a video-only and an audio-only fragmented MP4 into one file, and the
 * box helpers that work rests on. Most inputs are assembled in memory from a moov and a list of
 * short tagged payloads such as "V0" or "A5", written to a temporary folder and joined; the output
 * is then parsed back into fragments, so a test can state the expected order as a plain string.
 * ffmpeg supplies real inputs where decoding or realistic damage matters. The last part takes the
 * other route to the same result: a head built from two initialisation sections, with entries
 * appended behind it and patched in place.
 */
#include "media/mp4_muxer.h"

#include "media/media_fixtures.h"
#include "support/event_loop.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::test::media;
using namespace std::chrono_literals;
using zorbel::test::runSync;

namespace {

// ---- synthetic inputs -----------------------------------------------------------------------------

struct SynthFrag {
    std::optional<quint64> decodeTime; // none: no tfdt
    QByteArray payload;
    bool baseDataOffset = false;       // tfhd carries an absolute base_data_offset (the moof's offset)
    bool largeMdat = false;            // mdat with a 64-bit size
    bool toEndMdat = false;            // mdat whose size field is 0 (last box of the file)
    QByteArray after;                  // boxes written after the mdat

    // The tests fill this by position, so the order of the three flags matters: {90000, "V1",
    // true, false, true} is a fragment at 90000 ticks with an absolute base offset, a 32-bit mdat
    // header switched off in favour of size 0, and nothing after it.
    SynthFrag(std::optional<quint64> time, QByteArray data, bool base = false, bool large = false, bool toEnd = false,
              QByteArray trailer = {})
        : decodeTime(time), payload(std::move(data)), baseDataOffset(base), largeMdat(large), toEndMdat(toEnd),
          after(std::move(trailer)) {}
};

// Builds the moof as it would stand at moofOffset in the input file. The offset matters only for
// fragments with baseDataOffset, whose tfhd stores it as an absolute file position that the muxer
// has to move along with the moof.
QByteArray moofFor(quint32 trackId, const SynthFrag &f, qint64 moofOffset) {
    QByteArray tfhdBody = u32(trackId);
    if (f.baseDataOffset) tfhdBody += u64(quint64(moofOffset));
    // Flag 0x000001 says that a base_data_offset field follows the track_ID; 0x020000 says that
    // offsets count from the moof itself, so nothing has to be moved. The flag and the extra eight
    // bytes of the body must agree, or readers take the wrong bytes.
    QByteArray traf = fullBox("tfhd", 0, f.baseDataOffset ? 0x000001 : 0x020000, tfhdBody);
    // Version 1 of the box holds a 64-bit time. Without the box the muxer has no decode time for
    // the fragment, a case the ordering tests use.
    if (f.decodeTime) traf += fullBox("tfdt", 1, 0, u64(*f.decodeTime));
    // A run of zero samples keeps the moof well formed without describing the payload, which can
    // therefore be any text.
    traf += fullBox("trun", 0, 0, u32(0));
    // Every input moof carries sequence number 77, so an output numbered 1, 2, 3 can only have got
    // its numbers from the join.
    return box("moof", fullBox("mfhd", 0, 0, u32(77)) + box("traf", traf));
}

// Leaving mediaTimescale empty drops the mdhd box altogether, which is different from writing a
// timescale of 0. The duration goes into tkhd only; mdhd keeps its default of 0.
QByteArray trak(quint32 trackId, const char *handler, std::optional<quint32> mediaTimescale, quint64 duration = 3000) {
    QByteArray mdia;
    if (mediaTimescale) mdia += mdhd(*mediaTimescale);
    mdia += hdlr(handler);
    return box("trak", tkhd(trackId, duration) + box("mdia", mdia));
}

// An input file in pieces. Tests replace or clear single pieces to make a damaged or unusual file,
// then call build(). A test that swaps moov must keep its first track's id equal to trackId, since
// the fragments are written with the latter.
struct SynthInput {
    QByteArray ftyp = box("ftyp", QByteArray("iso6", 4) + u32(512) + QByteArray("iso6dash", 8));
    QByteArray moov;
    QByteArray beforeFirstMoof;
    QList<SynthFrag> frags;
    quint32 trackId = 7;

    QByteArray build() const {
        QByteArray out = ftyp + moov + beforeFirstMoof;
        for (const auto &f : frags) {
            // The size of the file so far is the position this moof will take, and so the right
            // value for an absolute base offset. Boxes put in beforeFirstMoof shift it.
            out += moofFor(trackId, f, out.size());
            // This form wins over largeMdat when both are set. A size of 0 means "up to the end of
            // the file", so it suits only the last fragment: anything appended later would count
            // as part of this mdat.
            if (f.toEndMdat) out += u32(0) + QByteArray("mdat", 4) + f.payload;
            else if (f.largeMdat) out += largeBox("mdat", f.payload);
            else out += box("mdat", f.payload);
            out += f.after;
        }
        return out;
    }
};

// A video input with track id 5 and a movie timescale of 1000, so its duration of 3000 is 3 s.
// Fragment times count in the media timescale instead: 90000 is 1 s. Track id 5 differs from the 1
// expected in the output, which makes a missed renumbering visible.
SynthInput videoInput(QList<SynthFrag> frags, std::optional<quint32> timescale = 90000) {
    SynthInput in;
    in.trackId = 5;
    in.moov = box("moov", mvhd(1000, 3000) + trak(5, "vide", timescale) + box("mvex", trex(5, 3000)));
    in.frags = std::move(frags);
    return in;
}

// The audio counterpart, with track id 9 and another movie timescale: 132300 / 44100 is again 3 s.
// Its ftyp differs from the video's, so a test can tell which one reached the output.
SynthInput audioInput(QList<SynthFrag> frags, std::optional<quint32> timescale = 44100) {
    SynthInput in;
    in.trackId = 9;
    in.ftyp = box("ftyp", QByteArray("dash", 4) + u32(0) + QByteArray("iso6", 4));
    in.moov = box("moov", mvhd(44100, 132300) + trak(9, "soun", timescale, 132300) + box("mvex", trex(9, 1024)));
    in.frags = std::move(frags);
    return in;
}

// One fragment of the joined output.
struct OutFrag {
    quint32 sequence = 0;
    quint32 trackId = 0;
    QByteArray payload;               // the first mdat after the moof
    QList<QByteArray> boxesAfterMoof; // types of the boxes up to the next moof
    std::optional<quint64> baseDataOffset;
    qint64 moofOffset = 0;
};

// Groups the top-level boxes by the moof before them; ftyp, moov and whatever else precedes the
// first moof are skipped. The results of find() are used unchecked, so each moof must hold an mfhd
// and a traf with a tfhd.
QList<OutFrag> fragmentsOf(const QByteArray &file) {
    QList<OutFrag> out;
    for (const auto &b : topBoxes(file)) {
        if (b.type == "moof") {
            const QByteArray moof = file.mid(b.offset, b.size);
            OutFrag f;
            f.moofOffset = b.offset;
            // Offset 12 is the first field of a full box: 8 bytes of size and type, then 4 of
            // version and flags.
            f.sequence = rd32(*find(moof, {"mfhd"}), 12);
            const QByteArray tfhd = *find(moof, {"traf", "tfhd"});
            f.trackId = rd32(tfhd, 12);
            // Byte 11 is the lowest byte of the flags, and its lowest bit announces
            // base_data_offset. The field stands at 16, right after the track_ID at 12.
            if (quint8(tfhd[11]) & 1) f.baseDataOffset = rd64(tfhd, 16);
            out << f;
        } else if (!out.isEmpty()) {
            // The header length is taken from the parsed box, because a 64-bit mdat has 16 header
            // bytes and a fixed 8 would leak part of its size into the payload.
            if (b.type == "mdat" && out.last().payload.isEmpty())
                out.last().payload = file.mid(b.offset + b.header, b.size - b.header);
            // The mdat itself is listed too, so a plain fragment yields just "mdat" and one with a
            // trailing box yields "mdat", "free".
            out.last().boxesAfterMoof << b.type;
        }
    }
    return out;
}

// Gives each test its own temporary folder, removed with the fixture. The fixed names v.mp4 and
// a.mp4 are part of the checks, since the error messages quote them.
class MuxerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const QString &name) const { return dir.filePath(name); }

    // Writes both inputs and joins them; returns the output's bytes.
    QByteArray join(const SynthInput &video, const SynthInput &audio,
                    std::optional<std::chrono::microseconds> duration = std::nullopt) {
        writeFile(path("v.mp4"), video.build());
        writeFile(path("a.mp4"), audio.build());
        runSync(Mp4Muxer::mux(path("v.mp4"), path("a.mp4"), path("out.mp4"), duration));
        return readFile(path("out.mp4"));
    }

    // Turns the outcome into a string, so that cases can sit in a table. Only Mp4MuxException is
    // caught: an exception of another kind escapes and fails the test, and a join that succeeds
    // returns "no failure".
    QString failure(const QByteArray &video, const QByteArray &audio) {
        writeFile(path("v.mp4"), video);
        writeFile(path("a.mp4"), audio);
        try {
            runSync(Mp4Muxer::mux(path("v.mp4"), path("a.mp4"), path("out.mp4")));
        } catch (const Mp4MuxException &e) {
            return e.message();
        }
        return QStringLiteral("no failure");
    }
};

// Joins the payloads with spaces, giving strings like "V0 A0 V5". This is readable only for the
// short tagged payloads.
QByteArray order(const QList<OutFrag> &frags) {
    QByteArray s;
    for (const auto &f : frags) s += f.payload + ' ';
    return s.trimmed();
}

} // namespace

// ---- real inputs made by ffmpeg -------------------------------------------------------------------

class MuxerWithFfmpegInputs : public ::testing::TestWithParam<const char *> {
protected:
    // Shared by all parameters of the suite, because encoding the inputs is slow. It is a pointer
    // so that the folder is created and removed with the suite rather than at static
    // initialisation and program exit.
    static inline QTemporaryDir *dir = nullptr;

    // Makes the inputs of all three layouts in one go. Results of the ffmpeg runs are not checked
    // here; the test asserts that its two files exist.
    static void SetUpTestSuite() {
        dir = new QTemporaryDir;
        for (const char *flags : {"frag_keyframe+empty_moov+default_base_moof", "frag_keyframe+empty_moov", "dash+global_sidx"}) {
            // The last flag names the files: "dash+global_sidx" gives global_sidx_v.mp4 and
            // global_sidx_a.mp4. The test derives the same tag from its parameter, so the last
            // flags must stay different from each other.
            const QString tag = QString::fromLatin1(flags).section('+', -1);
            // At 25 frames a second, -g 25 puts a key frame at least every second, and with
            // frag_keyframe a new fragment starts at each. Several fragments are needed for the
            // interleaving to mean anything.
            ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=3:size=160x120:rate=25", "-c:v", "libx264", "-g", "25",
                    "-pix_fmt", "yuv420p", "-movflags", flags, dir->filePath(tag + "_v.mp4")});
            // Audio has no key frame spacing to cut at, so the fragment length is given directly,
            // in microseconds: 1000000 is 1 s.
            ffmpeg({"-f", "lavfi", "-i", "sine=duration=3:sample_rate=44100", "-c:a", "aac", "-frag_duration", "1000000",
                    "-movflags", flags, dir->filePath(tag + "_a.mp4")});
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
};

// Checks the join from outside, by letting ffmpeg decode the file and compare packets, and then
// from inside, by walking its boxes.
TEST_P(MuxerWithFfmpegInputs, JoinedFileDecodesWithTwoStreamsAndTheInputsPackets) {
    const QString tag = QString::fromLatin1(GetParam()).section('+', -1);
    const QString v = dir->filePath(tag + "_v.mp4"), a = dir->filePath(tag + "_a.mp4");
    const QString out = dir->filePath(tag + "_joined.mp4");
    ASSERT_TRUE(QFile::exists(v) && QFile::exists(a)) << "ffmpeg did not make the fixtures";

    QList<std::pair<qint64, qint64>> progress;
    runSync(Mp4Muxer::mux(v, a, out, 3s, [] { return false; },
                          [&](qint64 done, qint64 total) { progress.append({done, total}); }));

    EXPECT_EQ(decodeErrors(out), QByteArray());
    EXPECT_EQ(streamTypes(out), (QStringList{"video", "audio"}));
    const QByteArray videoPackets = packets(v, "v");
    // Three seconds at 25 frames make about 75 packets. The lower bound matters because packets()
    // returns nothing when ffmpeg fails, and two empty lists would compare equal below.
    EXPECT_GT(videoPackets.count('\n'), 50);
    EXPECT_EQ(packets(out, "v"), videoPackets);
    EXPECT_EQ(packets(out, "a"), packets(a, "a"));

    // Progress after each fragment, ending at the total of both inputs' fragment bytes.
    const QByteArray joined = readFile(out);
    const auto frags = fragmentsOf(joined);
    ASSERT_EQ(progress.size(), frags.size());
    // Everything before the first moof is the new ftyp and moov. Progress counts only what
    // follows, so this is subtracted from file positions before comparing.
    const qint64 headers = frags.first().moofOffset;
    EXPECT_EQ(progress.last(), std::make_pair(joined.size() - headers, joined.size() - headers));
    for (int i = 0; i < frags.size(); ++i) {
        EXPECT_EQ(frags[i].sequence, quint32(i + 1));
        if (i > 0) {
            // What had been reported after the previous fragment must equal the distance from the
            // first moof to this one, which ties progress to bytes really placed in the file.
            EXPECT_EQ(progress[i - 1].first, frags[i].moofOffset - headers);
        }
        // An absolute base_data_offset must point at the moof in the output.
        if (frags[i].baseDataOffset) {
            EXPECT_EQ(*frags[i].baseDataOffset, quint64(frags[i].moofOffset));
        }
    }
    // Only the layout with neither default_base_moof nor dash is expected to hold absolute
    // offsets. Without this check, the loop above could skip its offset comparison everywhere and
    // still pass.
    const bool absolute = QString::fromLatin1(GetParam()) == QLatin1String("frag_keyframe+empty_moov");
    EXPECT_EQ(frags.first().baseDataOffset.has_value(), absolute);

    // The video's ftyp byte for byte, then the new moov; no sidx or mfra.
    const auto top = topBoxes(joined);
    const auto vTop = topBoxes(readFile(v));
    EXPECT_EQ(joined.left(top[0].size), readFile(v).left(vTop[0].size));
    EXPECT_EQ(top[1].type, "moov");
    for (const auto &b : top) EXPECT_TRUE(b.type != "sidx" && b.type != "mfra") << b.type.constData();
}

// These strings must match the list in SetUpTestSuite: a value added only here finds no fixtures
// and stops at the existence check.
INSTANTIATE_TEST_SUITE_P(Layouts, MuxerWithFfmpegInputs,
                         ::testing::Values("frag_keyframe+empty_moov+default_base_moof", "frag_keyframe+empty_moov",
                                           "dash+global_sidx"));

// ---- the new moov ---------------------------------------------------------------------------------

TEST_F(MuxerTest, NewMoovHasTracksOneAndTwoNextTrackIdThreeAndTheTrexCopies) {
    // With ftyp first and moov second in the output, index 1 of the top-level boxes is the new
    // moov. The other moov tests rely on the same order.
    const QByteArray out = join(videoInput({{0, "V0"}}), audioInput({{0, "A0"}}));
    const QByteArray moov = out.mid(topBoxes(out)[1].offset, topBoxes(out)[1].size);
    const QByteArray mvhdOut = *find(moov, {"mvhd"});
    // next_track_ID is the last field of mvhd, so counting from the end works for both versions of
    // the box. The inputs say 2; with tracks 1 and 2 taken it has to be 3.
    EXPECT_EQ(rd32(mvhdOut, mvhdOut.size() - 4), 3u);
    EXPECT_EQ(rd32(mvhdOut, 24), 3000u) << "without a duration the video's mvhd duration stays";
    const auto traks = childrenOf(moov, "trak");
    ASSERT_EQ(traks.size(), 2);
    // In a version-0 tkhd the track_ID stands at 20, after the 12-byte full box header and two
    // 32-bit times; the duration follows at 28, behind a reserved field.
    EXPECT_EQ(rd32(*find(traks[0], {"tkhd"}), 20), 1u);
    EXPECT_EQ(rd32(*find(traks[1], {"tkhd"}), 20), 2u);
    EXPECT_EQ(rd32(*find(traks[0], {"tkhd"}), 28), 3000u);
    EXPECT_EQ(rd32(*find(traks[1], {"tkhd"}), 28), 132300u);
    EXPECT_EQ(find(traks[1], {"mdia", "hdlr"})->mid(16, 4), "soun");
    const QByteArray mvex = *find(moov, {"mvex"});
    EXPECT_FALSE(find(mvex, {"mehd"})) << "no mehd without a duration";
    const auto trexes = childrenOf(mvex, "trex");
    ASSERT_EQ(trexes.size(), 2);
    // Comparing whole boxes shows that only the id changed: 5 became 1 and 9 became 2, while the
    // default durations 3000 and 1024 came through.
    EXPECT_EQ(trexes[0], trex(1, 3000));
    EXPECT_EQ(trexes[1], trex(2, 1024));
    // Exactly mvhd, trak, trak, mvex.
    QByteArrayList types;
    for (const auto &c : mp4::children(moov, 8, moov.size())) types << c.type;
    EXPECT_EQ(types, (QByteArrayList{"mvhd", "trak", "trak", "mvex"}));
}

// The duration is given in microseconds and written in the video's movie timescale, rounded down:
// 125 s at 90000 is 11250000, and 125999 us at 1000 is 125.999, stored as 125. The last case is
// 180000000 s times 90000, which needs more than 32 bits.
TEST_F(MuxerTest, DurationGoesIntoMvhdTkhdAndMehdInMovieTimescaleUnits) {
    const struct {
        quint32 timescale;
        quint8 version;
        std::chrono::microseconds duration;
        quint64 units;
    } cases[] = {
        {1000, 0, 125s, 125000},
        {90000, 0, 125s, 11250000},
        {1000, 0, 125999us, 125},        // sub-millisecond rest dropped
        {90000, 1, 50000h, 16200000000000ULL}, // beyond 32 bits: version-1 fields take it whole
    };
    for (const auto &c : cases) {
        SynthInput v = videoInput({{0, "V0"}});
        // The input durations are 1, so an expected value cannot come from a field that was merely
        // copied. The moov also leaves out mvex, which forces the default trex checked further
        // down.
        v.moov = box("moov", mvhd(c.timescale, 1, c.version) + box("trak", tkhd(5, 1, c.version) +
                                                                            box("mdia", mdhd(90000) + hdlr("vide"))));
        const QByteArray out = join(v, audioInput({{0, "A0"}}), c.duration);
        const QByteArray moov = out.mid(topBoxes(out)[1].offset, topBoxes(out)[1].size);
        const QByteArray mvhdOut = *find(moov, {"mvhd"});
        const auto traks = childrenOf(moov, "trak");
        ASSERT_EQ(traks.size(), 2);
        if (c.version == 1) {
            // Version 1 widens the two time stamps to 64 bits, which moves the duration from 24 to
            // 32 in mvhd and from 28 to 36 in tkhd.
            EXPECT_EQ(rd64(mvhdOut, 32), c.units);
            EXPECT_EQ(rd64(*find(traks[0], {"tkhd"}), 36), c.units);
        } else {
            EXPECT_EQ(rd32(mvhdOut, 24), c.units) << c.timescale;
            EXPECT_EQ(rd32(*find(traks[0], {"tkhd"}), 28), c.units);
        }
        EXPECT_EQ(rd32(*find(traks[1], {"tkhd"}), 28), quint32(c.units)) << "the audio tkhd (version 0) too";
        const QByteArray mvex = *find(moov, {"mvex"});
        QByteArrayList types;
        for (const auto &ch : mp4::children(mvex, 8, mvex.size())) types << ch.type;
        // Here mehd has to appear, in front of the trex boxes; the test without a duration expects
        // none.
        EXPECT_EQ(types, (QByteArrayList{"mehd", "trex", "trex"}));
        EXPECT_EQ(*find(mvex, {"mehd"}), fullBox("mehd", 0, 0, u32(quint32(c.units))));
        // The video input had no mvex: the default trex for track 1, the audio's copy for track 2.
        EXPECT_EQ(childrenOf(mvex, "trex")[0], fullBox("trex", 0, 0, u32(1) + u32(1) + u32(0) + u32(0) + u32(0)));
        EXPECT_EQ(childrenOf(mvex, "trex")[1], trex(2, 1024));
    }
}

// The surplus tracks differ from the kept ones in a way that shows: the video's by handler, "text"
// against "vide", and the audio's by timescale, 48000 against 44100, since both of those are
// "soun".
TEST_F(MuxerTest, OnlyTheFirstTrakOfEachInputIsKept) {
    SynthInput v = videoInput({{0, "V0"}});
    v.moov = box("moov", mvhd(1000, 3000) + trak(5, "vide", 90000) + trak(6, "text", 1000));
    SynthInput a = audioInput({{0, "A0"}});
    a.moov = box("moov", mvhd(44100, 1) + trak(9, "soun", 44100) + trak(10, "soun", 48000));
    const QByteArray out = join(v, a);
    const QByteArray moov = out.mid(topBoxes(out)[1].offset, topBoxes(out)[1].size);
    const auto traks = childrenOf(moov, "trak");
    ASSERT_EQ(traks.size(), 2);
    EXPECT_EQ(find(traks[0], {"mdia", "hdlr"})->mid(16, 4), "vide");
    EXPECT_EQ(rd32(*find(traks[1], {"mdia", "mdhd"}), 20), 44100u);
}

// ---- interleaving and patching --------------------------------------------------------------------

TEST_F(MuxerTest, FragmentsInterleaveByDecodeTimeVideoFirstOnEqualTimes) {
    // 0, 5 and 10 s in each track's own timescale.
    const auto out = fragmentsOf(join(videoInput({{0, "V0"}, {450000, "V5"}, {900000, "V10"}}),
                                      audioInput({{0, "A0"}, {220500, "A5"}, {441000, "A10"}})));
    // Raw ticks would give another order: 450000 for V5 is larger than 441000 for A10, so A10
    // would come before V5. Only times brought to seconds give 5 s before 10 s.
    EXPECT_EQ(order(out), "V0 A0 V5 A5 V10 A10");
    for (int i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].sequence, quint32(i + 1));
        EXPECT_EQ(out[i].trackId, out[i].payload.startsWith('V') ? 1u : 2u);
    }
}

// In the last case V2 at 180000 / 90000 and A2 at 88200 / 44100 are both 2 s, so the video goes
// first; A0 at 0 s still precedes V1 at 1 s. In the second, both video fragments count as 0 and
// therefore come before A0, in their own order.
TEST_F(MuxerTest, TimesAreComparedAcrossTimescales) {
    const struct {
        QList<SynthFrag> video;
        std::optional<quint32> videoTimescale;
        QList<SynthFrag> audio;
        const char *order;
    } cases[] = {
        // no tfdt: every time is 0, so all video first
        {{{std::nullopt, "V0"}, {std::nullopt, "V1"}}, 90000, {{std::nullopt, "A0"}, {std::nullopt, "A1"}}, "V0 V1 A0 A1"},
        // no mdhd in the video: timescale 0, its fragments all count as time 0
        {{{900000, "V10"}, {1800000, "V20"}}, std::nullopt, {{0, "A0"}, {44100, "A1"}}, "V10 V20 A0 A1"},
        // audio ahead of video
        {{{90000, "V1"}, {180000, "V2"}}, 90000, {{0, "A0"}, {88200, "A2"}, {132300, "A3"}}, "A0 V1 V2 A2 A3"},
    };
    for (const auto &c : cases) EXPECT_EQ(order(fragmentsOf(join(videoInput(c.video, c.videoTimescale), audioInput(c.audio)))), c.order);
}

// Mixes fragments with and without an absolute base offset in both inputs. In the joined order V0
// A0 V1 A1 the first and last carry one, so one output shows both that it is moved and that the
// moofs between are not given one.
TEST_F(MuxerTest, MoofPatchSetsSequenceTrackIdAndMovesAbsoluteBaseOffsetsOnly) {
    SynthInput v = videoInput({{0, "V0", true}, {90000, "V1"}});
    v.beforeFirstMoof = box("free", QByteArray(100, 'x')); // moves the input offsets away from the output's
    SynthInput a = audioInput({{0, "A0"}, {44100, "A1", true}});
    const QByteArray vBytes = v.build();
    const QByteArray out = join(v, a);
    const auto frags = fragmentsOf(out);
    ASSERT_EQ(order(frags), "V0 A0 V1 A1");
    EXPECT_EQ(frags[0].baseDataOffset, std::optional<quint64>(frags[0].moofOffset));
    EXPECT_EQ(frags[3].baseDataOffset, std::optional<quint64>(frags[3].moofOffset));
    EXPECT_FALSE(frags[1].baseDataOffset);

    // A tfhd without the flag only gets its track_ID: the rest of the moof is byte for byte the input's.
    const auto inTop = topBoxes(vBytes);
    QByteArray inMoof;
    // No break here: each moof overwrites the one before, which leaves the last fragment, V1, the
    // one without a base offset.
    for (const auto &b : inTop)
        if (b.type == "moof") inMoof = vBytes.mid(b.offset, b.size); // the last one: V1
    const auto outTop = topBoxes(out);
    QByteArray outMoof;
    // Index 2 is the place of V1 in the order V0 A0 V1 A1.
    for (const auto &b : outTop)
        if (b.offset == frags[2].moofOffset) outMoof = out.mid(b.offset, b.size);
    ASSERT_EQ(outMoof.size(), inMoof.size());
    QByteArray expected = inMoof;
    const QByteArray mfhdIn = *find(inMoof, {"mfhd"});
    const qint64 mfhdAt = inMoof.indexOf(mfhdIn);
    // V1 is the third fragment of the output, so its 77 becomes 3. The field is at 12 within mfhd,
    // and the track_ID is at 12 within tfhd; these are the only eight bytes allowed to differ.
    expected.replace(mfhdAt + 12, 4, u32(3));
    const QByteArray tfhdIn = *find(inMoof, {"traf", "tfhd"});
    const qint64 tfhdAt = inMoof.indexOf(tfhdIn);
    expected.replace(tfhdAt + 12, 4, u32(1));
    EXPECT_EQ(outMoof, expected);
}

// Position alone does not decide what is kept: the free box behind V0's mdat travels with V0,
// while the mfra behind A1's mdat is left out, as its listed positions would no longer hold in the
// joined file.
TEST_F(MuxerTest, BoxesAfterAnMdatGoWithTheFragmentAndBoxesBeforeTheFirstMoofAreDropped) {
    SynthInput v = videoInput({{0, "V0", false, false, false, box("free", "gap")}, {90000, "V1"}});
    v.beforeFirstMoof = box("sidx", QByteArray(20, '\0')) + box("uuid", QByteArray(16, 'u'));
    SynthInput a = audioInput({{0, "A0"}, {44100, "A1", false, false, false, box("mfra", QByteArray(8, '\0'))}});
    const QByteArray out = join(v, a);
    QByteArrayList types;
    for (const auto &b : topBoxes(out)) types << b.type;
    EXPECT_EQ(types, (QByteArrayList{"ftyp", "moov", "moof", "mdat", "free", "moof", "mdat", "moof", "mdat", "moof", "mdat"}));
    EXPECT_EQ(fragmentsOf(out)[0].boxesAfterMoof, (QByteArrayList{"mdat", "free"}));
}

TEST_F(MuxerTest, SixtyFourBitAndToTheEndSizesAreUnderstoodAndWrittenAsRealSizes) {
    // V0 has a 64-bit mdat, and V1 combines an absolute base offset with a size-0 mdat, so one
    // moof needs its offset moved while its mdat needs a new size. V1 ends the video file but
    // lands in the middle of the output.
    SynthInput v = videoInput({{0, "V0", false, true}, {90000, "V1", true, false, true}});
    // A moov with a 16-byte header has its children 8 bytes later than usual, so a walk that
    // assumes 8 would miss mvhd and trak.
    v.moov = largeBox("moov", mvhd(1000, 3000) + trak(5, "vide", 90000));
    SynthInput a = audioInput({{0, "A0"}, {44100, "A1"}, {88200, "A2", false, false, true}});
    const QByteArray out = join(v, a);
    const auto frags = fragmentsOf(out);
    EXPECT_EQ(order(frags), "V0 A0 V1 A1 A2") << "every fragment is found again in the output";
    EXPECT_EQ(frags[2].baseDataOffset, std::optional<quint64>(frags[2].moofOffset));
    // topBoxes() stops quietly at a box it cannot accept, so adding up the sizes and comparing
    // with the file length proves that the walk reached the end.
    qint64 covered = 0;
    for (const auto &b : topBoxes(out)) {
        covered += b.size;
        EXPECT_NE(rd32(out, b.offset), 0u) << "a to-the-end size would swallow the boxes after it";
    }
    EXPECT_EQ(covered, out.size());
    // Index 3 is the mdat of V0, after ftyp, moov and the first moof.
    EXPECT_EQ(topBoxes(out)[3].header, 16) << "the 64-bit mdat is copied as it is";
}

TEST_F(MuxerTest, ASecondFtypIsDroppedAndTheOutputOpens) {
    // A trailing ftyp of size 0 ("to the end of the file") behind the video's fragments, and another
    // ftyp between the audio's header boxes and its first fragment.
    const QString v = path("v.mp4"), a = path("a.mp4");
    ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10", "-c:v", "libx264", "-g", "5", "-pix_fmt",
            "yuv420p", "-movflags", "frag_keyframe+empty_moov+default_base_moof", v});
    ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", "-frag_duration", "500000", "-movflags",
            "frag_keyframe+empty_moov+default_base_moof", a});
    ASSERT_TRUE(QFile::exists(v) && QFile::exists(a)) << "ffmpeg did not make the fixtures";
    const QByteArray video = readFile(v), audio = readFile(a);
    // The explicit length 8 is needed because the literal starts with zero bytes and would
    // otherwise be read as an empty string. Copied as it stands into the middle of the output,
    // this box would claim everything behind it.
    const QByteArray strayFtyp = QByteArray("\0\0\0\0ftyp", 8) + "qt  " + QByteArray(4, '\0') + "qt  ";
    writeFile(path("trailing_v.mp4"), video + strayFtyp);
    const auto aTop = topBoxes(audio);
    qint64 firstMoof = 0;
    // 0 doubles as "not found yet", which works because a moof cannot be at offset 0 in a file
    // that starts with ftyp.
    for (const auto &b : aTop)
        if (b.type == "moof" && !firstMoof) firstMoof = b.offset;
    ASSERT_GT(firstMoof, 0);
    // Splits the audio at its first moof and inserts the extra ftyp there. The audio's fragments
    // use offsets relative to their moof, so moving them does not invalidate them.
    writeFile(path("second_a.mp4"), audio.left(firstMoof) + box("ftyp", "M4A " + u32(0)) + audio.mid(firstMoof));
    const QString out = path("ftyp_joined.mp4");
    runSync(Mp4Muxer::mux(path("trailing_v.mp4"), path("second_a.mp4"), out));

    EXPECT_EQ(streamTypes(out), (QStringList{"video", "audio"}));
    EXPECT_EQ(decodeErrors(out), QByteArray());
    const QByteArray joined = readFile(out);
    const auto top = topBoxes(joined);
    ASSERT_GT(top.size(), 2);
    // The one ftyp left has to be the video's own, byte for byte, rather than either of the stray
    // ones.
    EXPECT_EQ(joined.left(top[0].size), video.left(topBoxes(video)[0].size));
    qint64 covered = 0;
    int ftyps = 0;
    for (const auto &b : top) {
        covered += b.size;
        if (b.type == "ftyp") ++ftyps;
        EXPECT_NE(rd32(joined, b.offset), 0u) << b.type.constData();
    }
    EXPECT_EQ(covered, joined.size());
    EXPECT_EQ(ftyps, 1);
}

// ---- cancellation, progress, responsiveness --------------------------------------------------------

TEST_F(MuxerTest, CancelIsPolledBeforeEachFragmentAndLeavesThePartialOutput) {
    writeFile(path("v.mp4"), videoInput({{0, "V0"}, {90000, "V1"}, {180000, "V2"}}).build());
    writeFile(path("a.mp4"), audioInput({{0, "A0"}}).build());
    int polls = 0;
    int written = 0;
    try {
        // The callback answers false twice and true on the third call. Polled once before each
        // fragment, that lets V0 and A0 through and stops before V1, hence three polls but two
        // progress reports.
        runSync(Mp4Muxer::mux(path("v.mp4"), path("a.mp4"), path("out.mp4"), std::nullopt,
                              [&] { return ++polls > 2; }, [&](qint64, qint64) { ++written; }));
        FAIL() << "no failure";
    } catch (const Mp4MuxException &e) {
        EXPECT_EQ(e.message(), "cancelled");
        EXPECT_EQ(e.toString(), "Mp4MuxException: cancelled");
    }
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(written, 2);
    EXPECT_EQ(order(fragmentsOf(readFile(path("out.mp4")))), "V0 A0") << "the caller deletes the partial output";
}

TEST_F(MuxerTest, ALargeJoinHandsTheEventLoopTurnsAndReportsByteProgress) {
    // Three payloads of just over 6 MiB each make the join long enough to show whether it yields
    // to the event loop between pieces of work.
    const QByteArray big(6 * 1048576, 'm');
    writeFile(path("v.mp4"), videoInput({{0, "V" + big}, {90000, "V" + big}}).build());
    writeFile(path("a.mp4"), audioInput({{0, "A" + big}}).build());
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    // An interval of 0 fires whenever the event loop gets a turn, so the tick count measures how
    // often the join let go of the thread.
    timer.start(0);
    QList<qint64> done;
    qint64 total = 0;
    runSync(Mp4Muxer::mux(path("v.mp4"), path("a.mp4"), path("out.mp4"), std::nullopt, {},
                          [&](qint64 d, qint64 t) { done << d; total = t; }));
    timer.stop();
    EXPECT_GE(ticks, 3) << "the join must let other work of the event loop run";
    // Progress comes once per fragment, however many turns the copying of a fragment takes: two
    // video and one audio make three.
    ASSERT_EQ(done.size(), 3);
    EXPECT_TRUE(done[0] < done[1] && done[1] < done[2]);
    EXPECT_EQ(done.last(), total);
    // Index 2 is the first moof, so its offset is the length of the head; adding the reported
    // total has to give the file size.
    EXPECT_EQ(QFile(path("out.mp4")).size(), topBoxes(readFile(path("out.mp4")))[2].offset + total);
}

TEST_F(MuxerTest, TheJoinIsTheSameWhereverTheFilesLie) {
    // The media bytes move inside the kernel between files of one file system and through the buffer
    // between two (tmpfs and the temporary folder's); a fragment whose to-the-end size is rewritten
    // goes through the buffer either way. Every placement gives the same bytes.
    const QByteArray big(5 * 1048576 + 3, 'v');
    const QByteArray video = videoInput({{0, "V0" + big}, {90000, "V1" + big, true}, {180000, "V2" + big, false, false, true}}).build();
    const QByteArray audio = audioInput({{0, "A0" + big.left(70000)}, {44100, "A1"}}).build();
    // If the folder cannot be created, its path is empty and the two placements that use it are
    // skipped in the loop; the first placement still runs.
    QTemporaryDir shm(QStringLiteral("/dev/shm/zorbel-mux-XXXXXX"));
    const struct {
        const char *placement;
        QString inputs, output;
    } cases[] = {
        {"one folder", dir.path(), dir.path()},
        {"output on tmpfs", dir.path(), shm.path()},
        {"inputs on tmpfs", shm.path(), dir.path()},
    };
    QByteArray first;
    for (const auto &c : cases) {
        if (c.inputs.isEmpty() || c.output.isEmpty()) continue; // no tmpfs here
        writeFile(c.inputs + "/v.mp4", video);
        writeFile(c.inputs + "/a.mp4", audio);
        const QString out = c.output + "/joined.mp4";
        runSync(Mp4Muxer::mux(c.inputs + "/v.mp4", c.inputs + "/a.mp4", out));
        const QByteArray joined = readFile(out);
        QFile::remove(out);
        // The first placement is checked in full against the expected payloads; later ones only
        // have to equal it byte for byte. This relies on the case that needs no tmpfs being first
        // in the table.
        if (first.isEmpty()) {
            first = joined;
            const QList<QByteArray> payloads{"V0" + big, "A0" + big.left(70000), "V1" + big, "A1", "V2" + big};
            const auto frags = fragmentsOf(joined);
            ASSERT_EQ(frags.size(), payloads.size()) << c.placement;
            for (int i = 0; i < frags.size(); ++i) EXPECT_TRUE(frags[i].payload == payloads[i]) << c.placement << " fragment " << i;
            EXPECT_EQ(frags[2].baseDataOffset, std::optional<quint64>(frags[2].moofOffset)) << c.placement;
        } else {
            EXPECT_TRUE(joined == first) << c.placement;
        }
    }
}

// ---- failures -------------------------------------------------------------------------------------

TEST_F(MuxerTest, FailureMessagesNameTheInput) {
    // Each case starts from this working pair and breaks one thing in one file, so the message can
    // be blamed on that change and must name that file.
    const SynthInput v = videoInput({{0, "V0"}});
    const SynthInput a = audioInput({{0, "A0"}});
    SynthInput noFtyp = v;
    noFtyp.ftyp.clear();
    SynthInput noMoov = v;
    noMoov.moov.clear();
    SynthInput noFrag = a;
    noFrag.frags.clear();
    SynthInput noTrak = v;
    noTrak.moov = box("moov", mvhd(1000, 1));
    SynthInput noMvhd = a;
    noMvhd.moov = box("moov", trak(9, "soun", 44100));
    SynthInput lyingMoof = a; // the only moof claims more bytes than the file has: the scan ends there
    QByteArray lying = lyingMoof.build();
    // Index 2 is the only moof, behind ftyp and moov. Its size field becomes 1000000, and with no
    // usable moof the file counts as not fragmented.
    lying.replace(topBoxes(lying)[2].offset, 4, u32(1000000));
    SynthInput shortTfhd = v;
    QByteArray shortTfhdBytes = shortTfhd.build();
    // The size field is the four bytes before the type, hence the 4 subtracted from where the type
    // is found.
    const qint64 tfhdAt = shortTfhdBytes.indexOf("tfhd") - 4;
    shortTfhdBytes.replace(tfhdAt, 4, u32(12)); // the tfhd claims 12 bytes, too short for its track_ID
    QByteArray shortTfdt = v.build();
    // A size of 12 leaves only the full box header and no decode time. The bytes that follow stay
    // in the file, so a reader that ignores the size would still find a plausible value.
    shortTfdt.replace(shortTfdt.indexOf("tfdt") - 4, 4, u32(12));
    SynthInput shortMvhd = a;
    shortMvhd.moov = box("moov", fullBox("mvhd", 0, 0, u32(0)) + trak(9, "soun", 44100));
    SynthInput shortTrex = a;
    shortTrex.moov = box("moov", mvhd(44100, 1) + trak(9, "soun", 44100) + box("mvex", box("trex", "x")));
    // An absolute base_data_offset that the move would make negative.
    SynthInput negBase = videoInput({{0, "V0", true}});
    // The free box pushes the moof back by 4008 input bytes that the output does not have, far
    // more than the joined moov grows, so the moof moves towards the start of the file.
    negBase.beforeFirstMoof = box("free", QByteArray(4000, 'x'));
    QByteArray negBaseBytes = negBase.build();
    // From the type it is 4 bytes to version and flags, 4 more to the track_ID and 4 more to
    // base_data_offset. Setting it to 10 makes the result negative once the backward move is
    // added.
    const qint64 baseAt = negBaseBytes.indexOf("tfhd") + 12;
    negBaseBytes.replace(baseAt, 8, u64(10));

    const struct {
        QByteArray video, audio;
        const char *message;
    } cases[] = {
        {noFtyp.build(), a.build(), "no MP4 header in v.mp4"},
        {v.build(), noMoov.build(), "no MP4 header in a.mp4"},
        {v.build(), noFrag.build(), "a.mp4 is not fragmented MP4"},
        {noTrak.build(), a.build(), "no track in v.mp4"},
        {v.build(), noMvhd.build(), "no movie header in a.mp4"},
        {v.build(), lying, "a.mp4 is not fragmented MP4"},
        {shortTfhdBytes, a.build(), "broken tfhd box in v.mp4"},
        {shortTfdt, a.build(), "broken tfdt box in v.mp4"},
        {v.build(), shortMvhd.build(), "broken mvhd box in a.mp4"},
        {v.build(), shortTrex.build(), "broken trex box in a.mp4"},
        {negBaseBytes, a.build(), "broken tfhd box in v.mp4"},
        {QByteArray(), a.build(), "no MP4 header in v.mp4"},
    };
    for (const auto &c : cases) EXPECT_EQ(failure(c.video, c.audio), QString::fromLatin1(c.message));
}

// Trouble with the files themselves is reported by another type than trouble with their contents.
// The second call uses the video for both inputs, so that only the missing output folder can make
// it fail.
TEST_F(MuxerTest, AMissingInputIsAFileSystemError) {
    writeFile(path("v.mp4"), videoInput({{0, "V0"}}).build());
    EXPECT_THROW(runSync(Mp4Muxer::mux(path("v.mp4"), path("missing.mp4"), path("out.mp4"))), FilesystemError);
    EXPECT_THROW(runSync(Mp4Muxer::mux(path("v.mp4"), path("v.mp4"), path("no/such/dir/out.mp4"))), FilesystemError);
}

TEST_F(MuxerTest, TruncatedAndCorruptedInputsFailCleanly) {
    // Every cut of a real input and a few thousand random byte changes: each run either joins or
    // fails with Mp4MuxException, never anything else (run under ASan or valgrind to see the reads).
    QTemporaryDir fixtures;
    ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10", "-c:v", "libx264", "-g", "5", "-pix_fmt",
            "yuv420p", "-movflags", "frag_keyframe+empty_moov", fixtures.filePath("v.mp4")});
    const QByteArray video = readFile(fixtures.filePath("v.mp4"));
    ASSERT_GT(video.size(), 1000);
    const QByteArray audio = audioInput({{0, "A0"}, {44100, "A1", true}}).build();
    // The fourth box is the first mdat in this layout. Random changes thus fall on ftyp, moov, the
    // first moof and the first 400 bytes from that mdat on, where they are likely to hit structure
    // instead of media data.
    const qint64 headerEnd = topBoxes(video)[3].offset + 400;
    // One copy cut at every seventh byte, starting with an empty file, then 1500 with random
    // changes. The fixed seed makes a failing input reproducible.
    const QList<QByteArray> inputs = damagedCopies(video, 7, headerEnd, 1500, 7);
    int joined = 0;
    for (const auto &input : inputs) {
        writeFile(path("v.mp4"), input);
        writeFile(path("a.mp4"), audio);
        try {
            runSync(Mp4Muxer::mux(path("v.mp4"), path("a.mp4"), path("out.mp4"), 1s));
            ++joined;
        } catch (const Mp4MuxException &) {
        }
    }
    // Both outcomes have to occur. If each input were refused, or each accepted, the loop would
    // say little about how damage is handled.
    EXPECT_GT(joined, 0);
    EXPECT_LT(joined, inputs.size());
}

TEST(Mp4MuxerHelpers, BoxAndReadU32) {
    const QByteArray b = mp4::box("abcd", {QByteArray("12"), QByteArray("345")});
    // The literal is split because "abcd" would be taken as more hex digits of \x0d, and the
    // length 13 is given because of the leading zero bytes. It is also the box size: 8 for the
    // header plus 2 and 3 for the two parts.
    EXPECT_EQ(b, QByteArray("\0\0\0\x0d" "abcd12345", 13));
    // The leading 0xff shows that reading starts at the given offset, with the highest byte first.
    EXPECT_EQ(Mp4Muxer::_readU32(QByteArray("\xff\x01\x02\x03\x04", 5), 1), 0x01020304u);
    EXPECT_THROW(Mp4Muxer::_readU32(QByteArray("\1\2\3", 3), 0), std::out_of_range);
    EXPECT_THROW(Mp4Muxer::_readU32(QByteArray("\1\2\3\4", 4), -1), std::out_of_range);
    // Children end at a size below 8 or one that runs past the range.
    const QByteArray parent = box("pare", box("kid1", "x") + u32(4) + QByteArray("bad!", 4));
    // kid1 has 8 header bytes and 1 of content, so it spans 8 to 17. The next size, 4, is smaller
    // than a header and ends the walk; the child already found is kept.
    const auto kids = mp4::children(parent, 8, parent.size());
    ASSERT_EQ(kids.size(), 1);
    EXPECT_EQ(kids[0].type, "kid1");
    EXPECT_EQ(kids[0].start, 8);
    EXPECT_EQ(kids[0].end, 17);
    // The child claims 100 bytes inside a 16-byte parent, so it is left out altogether, not cut
    // down to fit.
    const QByteArray overrun = box("pare", u32(100) + QByteArray("kid1", 4));
    EXPECT_TRUE(mp4::children(overrun, 8, overrun.size()).isEmpty());
}

// The header of a top-level box, from its first bytes and the room left in the file.
TEST(Mp4MuxerHelpers, BoxHeaderForms) {
    struct Case {
        const char *what;
        QByteArray head;
        qint64 room;
        std::optional<qint64> size; // nullopt: the walk stops here
        int headerSize = 8;
        bool runsToEnd = false;
    };
    // A size larger than the room is passed on unchanged, so comparing it with the file is up to
    // the caller. The smallest sizes accepted follow the header form: 7 fails against 8, and 15
    // fails against 16.
    const QList<Case> cases = {
        {"32-bit size", u32(20) + QByteArray("mdat", 4), 100, 20},
        {"size past the file, as it is", u32(200) + QByteArray("mdat", 4), 100, 200},
        {"64-bit size", u32(1) + QByteArray("mdat", 4) + u64(40), 100, 40, 16},
        {"to the end of the file", u32(0) + QByteArray("mdat", 4), 77, 77, 8, true},
        {"fewer than 8 bytes", u32(20) + QByteArray("mda", 3), 100, std::nullopt},
        {"64-bit size missing", u32(1) + QByteArray("mdat", 4) + u32(0), 100, std::nullopt},
        {"64-bit size beyond qint64", u32(1) + QByteArray("mdat", 4) + u64(quint64(1) << 63), 100, std::nullopt},
        {"smaller than its header", u32(7) + QByteArray("mdat", 4), 100, std::nullopt},
        {"64-bit size smaller than its header", u32(1) + QByteArray("mdat", 4) + u64(15), 100, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto header = mp4::parseBoxHeader(c.head, c.room);
        // An assertion rather than an expectation, since the lines below read the header and the
        // expected size together.
        ASSERT_EQ(header.has_value(), c.size.has_value()) << c.what;
        if (!header) continue;
        EXPECT_EQ(header->type, "mdat") << c.what;
        EXPECT_EQ(header->size, *c.size) << c.what;
        EXPECT_EQ(header->headerSize, c.headerSize) << c.what;
        EXPECT_EQ(header->runsToEnd, c.runsToEnd) << c.what;
    }
}

// ---- the join while the renditions stream in -------------------------------------------------------

namespace {

// The input's fragments as HLS entries: each from its moof up to the next one, with its offset.
QList<std::pair<qint64, QByteArray>> entriesOf(const QByteArray &input) {
    // Boxes before the first moof belong to no entry; those behind an mdat stay with the entry in
    // front of them, such as the sidx in the test below. The offset is kept because absolute base
    // offsets refer to the place in the input.
    QList<qint64> starts;
    for (const auto &b : topBoxes(input))
        if (b.type == "moof") starts << b.offset;
    QList<std::pair<qint64, QByteArray>> out;
    for (int i = 0; i < starts.size(); ++i) {
        const qint64 end = i + 1 < starts.size() ? starts[i + 1] : input.size();
        out.append({starts[i], input.mid(starts[i], end - starts[i])});
    }
    return out;
}

} // namespace

// The head made from the two initialisation sections is the one mux() writes, and entries written
// behind it one by one and patched where they stand give the fragments mux() would: numbered in the
// order they stand, with the joined file's track ids, absolute base data offsets moved, a size-0
// mdat given its size, an index box made free space.
TEST_F(MuxerTest, EntriesPatchedWhereTheyStandMakeTheJoinedFile) {
    // Spreads the special forms over the entries: V0 has an absolute base offset and a trailing
    // sidx, V1 a 64-bit mdat, V2 an absolute offset, and A1 an absolute offset with a size-0 mdat.
    SynthInput v = videoInput({{0, "V0", true, false, false, box("sidx", QByteArray(20, '\0'))}, {90000, "V1", false, true}, {180000, "V2", true}});
    SynthInput a = audioInput({{0, "A0"}, {44100, "A1", true, false, true}});
    writeFile(path("vi.mp4"), v.ftyp + v.moov);
    writeFile(path("ai.mp4"), a.ftyp + a.moov);
    const QByteArray head = Mp4Muxer::joinedHead(path("vi.mp4"), path("ai.mp4"));
    const QByteArray muxed = join(v, a);
    // Everything mux() writes before its first moof is the head, so the two ways of making it can
    // be compared directly.
    EXPECT_EQ(head, muxed.left(fragmentsOf(muxed).first().moofOffset));

    const auto videoEntries = entriesOf(v.build());
    const auto audioEntries = entriesOf(a.build());
    ASSERT_EQ(videoEntries.size(), 3);
    ASSERT_EQ(audioEntries.size(), 2);
    QFile live(path("live.mp4"));
    ASSERT_TRUE(live.open(QIODevice::ReadWrite | QIODevice::Truncate));
    live.write(head);
    quint32 sequence = 0;
    // Arrival order, deliberately unlike the order by time: mux() would put V0 before A0.
    // Numbering has to follow the place in the file instead.
    const std::pair<quint32, std::pair<qint64, QByteArray>> written[] = {
        {2, audioEntries[0]}, {1, videoEntries[0]}, {2, audioEntries[1]}, {1, videoEntries[1]}, {1, videoEntries[2]}};
    for (const auto &[track, entry] : written) {
        // Each entry is written whole at the end of the file and then patched there. Both
        // positions are needed: where it stands now and where it stood in its input, because an
        // absolute base offset moves by the difference.
        const qint64 at = live.size();
        ASSERT_TRUE(live.seek(at));
        live.write(entry.second);
        Mp4Muxer::patchEntry(live, at, at + entry.second.size(), track, entry.first, sequence, QStringLiteral("v.mp4"));
    }
    live.close();
    // patchEntry() advances the counter passed to it, so one variable carries the numbering across
    // both tracks: from 0 to 5 after five moofs.
    EXPECT_EQ(sequence, 5u);

    const QByteArray joined = readFile(path("live.mp4"));
    const auto frags = fragmentsOf(joined);
    ASSERT_EQ(frags.size(), 5);
    EXPECT_EQ(order(frags), "A0 V0 A1 V1 V2");
    const quint32 tracks[] = {2, 1, 2, 1, 1};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frags[i].sequence, quint32(i + 1));
        EXPECT_EQ(frags[i].trackId, tracks[i]);
        if (frags[i].baseDataOffset) {
            EXPECT_EQ(*frags[i].baseDataOffset, quint64(frags[i].moofOffset));
        }
    }
    EXPECT_FALSE(frags[0].baseDataOffset);
    // The sidx behind V0 is still there as a box, only with its type changed to free, so the bytes
    // around it keep their places.
    EXPECT_EQ(frags[1].boxesAfterMoof, (QList<QByteArray>{"mdat", "free"}));
    // A1 and V2 must still have their absolute offsets; otherwise the check in the loop above
    // would have skipped them.
    EXPECT_TRUE(frags[2].baseDataOffset && frags[4].baseDataOffset);
    qint64 end = 0;
    for (const auto &b : topBoxes(joined)) end = b.offset + b.size;
    EXPECT_EQ(end, joined.size()); // the size-0 mdat no longer swallows what follows it
}

// An entry whose boxes do not fill it exactly, and an initialisation section that is not one, fail
// with the file's name.
TEST_F(MuxerTest, AnEntryOrSectionThatIsNoneFailsClearly) {
    const struct {
        const char *name;
        QByteArray entry;
        QString message;
    } entries[] = {
        {"a box past the entry's end", box("mdat", "media").chopped(2), "broken mdat box in v.mp4"},
        {"bytes after the last box", box("free", "") + "abcd", "broken box in v.mp4"},
        {"a moof too short for its header", box("moof", box("mfhd", u32(0))), "broken mfhd box in v.mp4"},
    };
    for (const auto &c : entries) {
        SCOPED_TRACE(c.name);
        // The 16 filler bytes put the entry away from the start of the file, so positions have to
        // be counted from the given start and not from 0.
        writeFile(path("e.mp4"), QByteArray(16, 'h') + c.entry);
        QFile file(path("e.mp4"));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        quint32 sequence = 0;
        QString message = QStringLiteral("no failure");
        try {
            // The last box of an entry has to end exactly at the given end. In the first case the
            // header still says 13 bytes while only 11 are left; in the second, 4 bytes remain,
            // too few for a box header.
            Mp4Muxer::patchEntry(file, 16, file.size(), 1, 0, sequence, QStringLiteral("v.mp4"));
        } catch (const Mp4MuxException &e) {
            message = e.message();
        }
        EXPECT_EQ(message, c.message);
    }

    const SynthInput v = videoInput({{0, "V0"}});
    const SynthInput a = audioInput({{0, "A0"}});
    // The audio section is sound and stays the same, so a failure can only come from vi.mp4, the
    // name the messages must contain.
    writeFile(path("ai.mp4"), a.ftyp + a.moov);
    const struct {
        const char *name;
        QByteArray section;
        QString message;
    } sections[] = {
        {"a section with a fragment", v.build(), "media fragments in the initialisation section of vi.mp4"},
        {"a section without a movie box", v.ftyp, "no MP4 header in vi.mp4"},
    };
    for (const auto &c : sections) {
        SCOPED_TRACE(c.name);
        writeFile(path("vi.mp4"), c.section);
        QString message = QStringLiteral("no failure");
        try {
            Mp4Muxer::joinedHead(path("vi.mp4"), path("ai.mp4"));
        } catch (const Mp4MuxException &e) {
            message = e.message();
        }
        EXPECT_EQ(message, c.message);
    }
}
