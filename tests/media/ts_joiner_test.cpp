// The transport-stream joiner: a video-only and an audio-only MPEG-TS made by ffmpeg at run time
// joined into one stream that ffmpeg reads with both, every packet in place and in time order, and
// inputs it cannot read refused with its own failure, never a crash or a broken file.

#include "media/ts_joiner.h"

#include "services/hls/hls_fixtures.h"
#include "media/media_fixtures.h"
#include "support/event_loop.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zorbel;
using zorbel::test::runSync;
namespace hls = zorbel::test::hls;
namespace media = zorbel::test::media;

namespace {

constexpr int kPacket = TsJoiner::kPacket;
constexpr qint64 kWrap = qint64(1) << 33;

quint16 pidOf(const char *p) { return quint16((uchar(p[1]) & 0x1f) << 8 | uchar(p[2])); }

// Inputs made once: a video and an audio stream of four seconds, both on PID 0x100 as ffmpeg writes
// them, and the same pair with time stamps that pass 2^33 (at about 1.7 s).
struct Inputs {
    QTemporaryDir root;
    QString path(const char *name) const { return root.path() + QLatin1Char('/') + QLatin1String(name); }
    Inputs() {
        for (const bool wrap : {false, true}) {
            QStringList offset;
            if (wrap) offset << "-output_ts_offset" << "95442";
            hls::runTool("ffmpeg", QStringList{"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t",
                                               "4", "-c:v", "libx264", "-g", "10"} +
                                       offset + QStringList{"-f", "mpegts", path(wrap ? "wrap_v.ts" : "v.ts")});
            hls::runTool("ffmpeg", QStringList{"-v", "error", "-y", "-f", "lavfi", "-i",
                                               "sine=frequency=440:sample_rate=22050", "-t", "4", "-c:a", "aac", "-b:a", "32k"} +
                                       offset + QStringList{"-f", "mpegts", path(wrap ? "wrap_a.ts" : "a.ts")});
        }
    }
};

Inputs *in = nullptr;

class TsJoin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!in) in = new Inputs();
    }
    static void TearDownTestSuite() {
        delete in;
        in = nullptr;
    }
    QString outPath(const QString &name) const { return scratch.path() + QLatin1Char('/') + name; }
    QTemporaryDir scratch;
};

// The PES starts of a transport stream in file order: PID and decoding time (unwrapped along the
// file).
struct Start {
    quint16 pid;
    qint64 time;
};
QList<Start> pesStarts(const QByteArray &file) {
    QList<Start> out;
    std::optional<qint64> last;
    for (qsizetype at = 0; at + kPacket <= file.size(); at += kPacket) {
        const auto raw = ts::pesTime(file.constData() + at);
        if (!raw) continue;
        const qint64 time = last ? ts::unwrap(*raw, *last) : *raw;
        last = time;
        out.append({pidOf(file.constData() + at), time});
    }
    return out;
}

// A PSI section with its CRC, from the table id and the bytes after the length field.
QByteArray section(quint8 tableId, const QByteArray &body) {
    QByteArray s;
    s.append(char(tableId));
    const int length = int(body.size()) + 4;
    s.append(char(0xb0 | (length >> 8)));
    s.append(char(length & 0xff));
    s.append(body);
    const quint32 crc = ts::crc32(s.constData(), s.size());
    for (int shift = 24; shift >= 0; shift -= 8) s.append(char((crc >> shift) & 0xff));
    return s;
}

} // namespace

TEST(TsJoinerTables, Crc32IsTheMpeg2One) {
    // The check value of CRC-32/MPEG-2.
    EXPECT_EQ(ts::crc32("123456789", 9), 0x0376e6e7u);
    const QByteArray s = section(0x00, QByteArray::fromHex("0001c10000" "0001e100"));
    EXPECT_EQ(ts::crc32(s.constData(), s.size()), 0u);
}

TEST(TsJoinerTables, SectionsThatDoNotHoldTogetherAreNotRead) {
    const QByteArray pmtBody = QByteArray::fromHex("0001c10000" "e100" "f000" "1b" "e100" "f000" "0f" "e101" "f003" "0a0165");
    const auto good = ts::parsePmt(section(0x02, pmtBody));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->pcrPid, 0x100);
    ASSERT_EQ(good->streams.size(), 2);
    EXPECT_EQ(good->streams[1].type, 0x0f);
    EXPECT_EQ(good->streams[1].pid, 0x101);
    EXPECT_EQ(good->streams[1].info, QByteArray::fromHex("0a0165"));
    EXPECT_EQ(ts::parsePat(section(0x00, QByteArray::fromHex("0001c10000" "0000e010" "0001f000"))),
              (std::pair<quint16, quint16>{1, 0x1000})); // program 0 (the network PID) passed over

    QByteArray badCrc = section(0x02, pmtBody);
    badCrc[badCrc.size() - 1] = char(badCrc[badCrc.size() - 1] ^ 1);
    QByteArray longer = section(0x02, pmtBody);
    longer[2] = char(longer[2] + 1);
    const QByteArray cases[] = {
        badCrc,
        longer,                                                                   // length past the bytes
        section(0x03, pmtBody),                                                   // another table
        section(0x02, QByteArray::fromHex("0001c10000" "e100" "f010" "1b")),      // program info past the end
        section(0x02, QByteArray::fromHex("0001c10000" "e100" "f000" "1be100f0ff")), // stream info past the end
        section(0x02, QByteArray::fromHex("0001")),                               // too short
    };
    for (const QByteArray &c : cases) EXPECT_FALSE(ts::parsePmt(c)) << c.toHex().toStdString();
    EXPECT_FALSE(ts::parsePat(section(0x00, QByteArray::fromHex("0001c10000" "0000e010")))); // no program
}

TEST(TsJoinerTables, TimeStampsAreReadAndUnwrapped) {
    const auto pts = [] {
        // 33-bit 0x123456789 in the 5-byte PES form: 0010 xxx1 | 15 bits 1 | 15 bits 1.
        const qint64 v = 0x123456789;
        QByteArray b(5, '\0');
        b[0] = char(0x21 | ((v >> 29) & 0x0e));
        b[1] = char((v >> 22) & 0xff);
        b[2] = char(((v >> 14) & 0xfe) | 1);
        b[3] = char((v >> 7) & 0xff);
        b[4] = char(((v << 1) & 0xfe) | 1);
        return b;
    }();
    const auto build = [&](QByteArray header, bool unitStart, int adaptationLength) {
        QByteArray p(kPacket, '\xff');
        p[0] = 0x47;
        p[1] = char(unitStart ? 0x41 : 0x01);
        p[2] = 0x00;
        int at = 4;
        if (adaptationLength >= 0) {
            p[3] = 0x30;
            p[at++] = char(adaptationLength);
            at += adaptationLength;
        } else {
            p[3] = 0x10;
        }
        for (int i = 0; i < header.size() && at < kPacket; ++i) p[at++] = header[i];
        return p;
    };
    const QByteArray ptsOnly = QByteArray::fromHex("000001e00000" "8080" "05") + pts;
    QByteArray dts = pts;
    dts[0] = char((dts[0] & 0x0f) | 0x10);
    QByteArray ptsDts = QByteArray::fromHex("000001e00000" "80c0" "0a") + pts + QByteArray::fromHex("1100010001");
    const struct {
        const char *why;
        QByteArray packet;
        std::optional<qint64> time;
    } cases[] = {
        {"PTS only", build(ptsOnly, true, -1), 0x123456789},
        {"PTS and DTS: the DTS", build(ptsDts, true, -1), 0},
        {"behind an adaptation field", build(ptsOnly, true, 7), 0x123456789},
        {"a PES header cut by the packet's end", build(ptsOnly, true, 170), std::nullopt},
        {"no unit start", build(ptsOnly, false, -1), std::nullopt},
        {"a padding stream has no time", build(QByteArray::fromHex("000001be0000" "8080") + pts, true, -1), std::nullopt},
        {"no start code", build(QByteArray::fromHex("000002e00000" "8080" "05") + pts, true, -1), std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(ts::pesTime(c.packet.constData()), c.time) << c.why;

    const struct {
        qint64 raw, reference, unwrapped;
    } turns[] = {
        {100, 50, 100},
        {5, kWrap - 90000, kWrap + 5},           // just past the turn
        {kWrap - 10, 90000, -10},                // just before it
        {kWrap - 10, 3 * kWrap + 5, 3 * kWrap - 10},
        {0, 0, 0},
    };
    for (const auto &t : turns) EXPECT_EQ(ts::unwrap(t.raw, t.reference), t.unwrapped) << t.raw << " " << t.reference;
}

// Both inputs use PID 0x100: the sound moves to 0x101. The file has one program with both streams,
// every packet of each input with its time stamps, PES starts in time order (also where the time
// stamps pass 2^33), and decodes cleanly.
TEST_F(TsJoin, VideoAndSoundOnTheSamePidBecomeOneProgramInTimeOrder) {
    for (const bool wrap : {false, true}) {
        SCOPED_TRACE(wrap ? "across the turn of the 33-bit clock" : "plain");
        const QString v = in->path(wrap ? "wrap_v.ts" : "v.ts");
        const QString a = in->path(wrap ? "wrap_a.ts" : "a.ts");
        const QString out = outPath(QStringLiteral("joined.ts"));
        QList<std::pair<qint64, qint64>> progress;
        runSync(TsJoiner::join(v, a, out, {}, [&](qint64 done, qint64 total) { progress.append({done, total}); }));

        EXPECT_EQ(hls::streamKinds(out), QStringList({"video", "audio"}));
        EXPECT_NEAR(hls::probedDuration(out), 4.0, 0.5);
        EXPECT_EQ(media::decodeErrors(out), QByteArray());
        EXPECT_EQ(media::packets(out, "v"), media::packets(v, "v"));
        EXPECT_EQ(media::packets(out, "a"), media::packets(a, "a"));
        ASSERT_FALSE(progress.isEmpty());
        EXPECT_EQ(progress.last().first, progress.last().second);
        EXPECT_EQ(progress.last().second, QFileInfo(v).size() + QFileInfo(a).size());

        const QByteArray joined = hls::readFile(out);
        ASSERT_EQ(joined.size() % kPacket, 0);
        const QList<Start> starts = pesStarts(joined);
        QHash<quint16, int> perPid;
        for (qsizetype i = 0; i < starts.size(); ++i) {
            ++perPid[starts[i].pid];
            if (i > 0) {
                EXPECT_GE(starts[i].time, starts[i - 1].time) << "PES start " << i;
            }
        }
        EXPECT_EQ(perPid.keys().size(), 2);
        EXPECT_EQ(perPid.value(0x100), 40); // one PES packet per picture
        EXPECT_GE(perPid.value(0x101), 10); // the sound, several AAC frames per PES packet
    }
}

// A program table of the sound that spans two packets (a long descriptor) is read, and the joined
// table, which carries it too, is written over two packets that ffmpeg reads back.
TEST_F(TsJoin, ProgramTablesLongerThanOnePacket) {
    QByteArray audio = hls::readFile(in->path("a.ts"));
    const QByteArray descriptor = QByteArray::fromHex("80") + QByteArray(1, char(250)) + QByteArray(250, 'd');
    QByteArray body = QByteArray::fromHex("0001c10000" "e100" "f000" "0f" "e100");
    body.append(char(0xf0 | (descriptor.size() >> 8)));
    body.append(char(descriptor.size() & 0xff));
    body.append(descriptor);
    const QByteArray pmt = section(0x02, body);
    ASSERT_GT(pmt.size(), kPacket);
    QByteArray replaced;
    int counter = 0;
    int tables = 0;
    for (qsizetype at = 0; at + kPacket <= audio.size(); at += kPacket) {
        const char *p = audio.constData() + at;
        if (pidOf(p) != 0x1000) {
            replaced.append(p, kPacket);
            continue;
        }
        ++tables;
        QByteArray bytes = QByteArray(1, '\0') + pmt; // pointer field, then the section
        for (int first = 1; !bytes.isEmpty(); first = 0) {
            QByteArray packet(kPacket, '\xff');
            packet[0] = 0x47;
            packet[1] = char((first ? 0x40 : 0x00) | 0x10);
            packet[2] = 0x00;
            packet[3] = char(0x10 | (counter++ & 0x0f));
            const QByteArray piece = bytes.left(kPacket - 4);
            packet.replace(4, piece.size(), piece);
            bytes.remove(0, piece.size());
            replaced.append(packet);
        }
    }
    ASSERT_GT(tables, 0);
    const QString longTables = outPath(QStringLiteral("long_tables.ts"));
    hls::writeFile(longTables, replaced);

    const QString out = outPath(QStringLiteral("joined.ts"));
    runSync(TsJoiner::join(in->path("v.ts"), longTables, out));
    EXPECT_EQ(hls::streamKinds(out), QStringList({"video", "audio"}));
    EXPECT_EQ(media::packets(out, "a"), media::packets(in->path("a.ts"), "a"));
}

// Inputs that are no transport stream, that carry no program table, that change their streams part
// way, or that the caller gives up on: each a TsJoinException with its reason.
TEST_F(TsJoin, InputsItCannotJoinAreRefusedWithTheirReason) {
    const QByteArray video = hls::readFile(in->path("v.ts"));
    const QByteArray audio = hls::readFile(in->path("a.ts"));
    QByteArray noTables;
    for (qsizetype at = 0; at + kPacket <= audio.size(); at += kPacket)
        if (pidOf(audio.constData() + at) == 0x100) noTables.append(audio.constData() + at, kPacket);
    // The sound's second half from a stream whose program lists its audio under another PID.
    QByteArray changed = audio.left(audio.size() / kPacket / 2 * kPacket);
    {
        QByteArray body = QByteArray::fromHex("0001c30000" "e200" "f000" "0f" "e200" "f000");
        const QByteArray pmt = section(0x02, body);
        QByteArray packet(kPacket, '\xff');
        packet[0] = 0x47;
        packet[1] = 0x50;
        packet[2] = 0x00;
        packet[3] = 0x10;
        packet.replace(5, pmt.size(), pmt);
        packet[4] = 0;
        changed += packet + audio.mid(changed.size());
    }
    const struct {
        const char *why;
        QByteArray video, audio;
        QString message;
        bool cancel = false;
    } cases[] = {
        {"packed audio", video, QByteArray(4000, '\xf1'), "the audio is not an MPEG transport stream"},
        {"an empty video", QByteArray(), audio, "the video is not an MPEG transport stream"},
        {"no tables", video, noTables, "the audio has no program table in its first 16 MB"},
        {"streams that change", video, changed, "the audio changes its streams part way"},
        {"cancelled", video, audio, "cancelled", true},
    };
    for (const auto &c : cases) {
        const QString v = outPath("v_in.ts"), a = outPath("a_in.ts"), out = outPath("out.ts");
        hls::writeFile(v, c.video);
        hls::writeFile(a, c.audio);
        try {
            runSync(TsJoiner::join(v, a, out, [&] { return c.cancel; }));
            ADD_FAILURE() << "joined: " << c.why;
        } catch (const TsJoinException &e) {
            EXPECT_EQ(e.message(), c.message) << c.why;
            EXPECT_EQ(e.toString(), "TsJoinException: " + c.message) << c.why;
        }
    }
}

// Damaged copies of real inputs (every cut, and bytes changed at random) either join into whole
// packets or fail with the joiner's own failure.
TEST_F(TsJoin, DamagedInputsJoinIntoWholePacketsOrFailCleanly) {
    const QByteArray video = hls::readFile(in->path("v.ts")).left(40 * kPacket);
    const QByteArray audio = hls::readFile(in->path("a.ts")).left(40 * kPacket);
    const QString v = outPath("v_in.ts"), a = outPath("a_in.ts"), out = outPath("out.ts");
    int joined = 0, refused = 0;
    for (const bool damageVideo : {false, true}) {
        const QList<QByteArray> copies = media::damagedCopies(damageVideo ? video : audio, 7 * kPacket + 3,
                                                              8 * kPacket, 60, damageVideo ? 7u : 11u);
        for (const QByteArray &copy : copies) {
            hls::writeFile(v, damageVideo ? copy : video);
            hls::writeFile(a, damageVideo ? audio : copy);
            try {
                runSync(TsJoiner::join(v, a, out));
            } catch (const TsJoinException &) {
                ++refused;
                continue;
            }
            ++joined;
            const QByteArray file = hls::readFile(out);
            ASSERT_EQ(file.size() % kPacket, 0);
            for (qsizetype at = 0; at < file.size(); at += kPacket) ASSERT_EQ(file[at], 0x47) << at;
        }
    }
    EXPECT_GT(joined, 0);
    EXPECT_GT(refused, 0);
}

TEST_F(TsJoin, WhatLooksLikeATransportStream) {
    const QByteArray two = QByteArray(1, 0x47) + QByteArray(kPacket - 1, 0) + QByteArray(1, 0x47) + QByteArray(kPacket - 1, 0);
    const struct {
        QByteArray bytes;
        bool ts;
    } cases[] = {
        {two, true},
        {two.left(kPacket), true},
        {QByteArray(1, 0x47) + QByteArray(2 * kPacket, 0), false},
        {"ID3\x04" + QByteArray(400, 0), false},
        {QByteArray(), false},
    };
    for (const auto &c : cases) {
        const QString path = outPath("probe.ts");
        hls::writeFile(path, c.bytes);
        EXPECT_EQ(TsJoiner::isTransportStream(path), c.ts) << c.bytes.left(8).toHex().toStdString();
    }
    EXPECT_FALSE(TsJoiner::isTransportStream(outPath("missing.ts")));
}
