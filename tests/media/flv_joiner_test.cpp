// The FLV joiner: three FLV parts made by ffmpeg at run time, each starting at time 0 as a site
// serves the pieces of a long video, joined into one file that ffmpeg reads whole (every packet,
// the length of all parts, time stamps that only go forward); the rules of the tags over bytes in
// memory; and parts it cannot join refused with its own failure, never a crash or a broken file.

#include "media/flv_joiner.h"

#include "media/media_fixtures.h"
#include "support/event_loop.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

using namespace zorbel;
using zorbel::test::runSync;
namespace media = zorbel::test::media;

namespace {

// Parts of about 1, 1.5 and 0.6 s, encoded one by one with the same settings, as the site's are.
struct Parts {
    QTemporaryDir root;
    QStringList paths;
    QList<double> seconds{1.0, 1.5, 0.6};
    Parts() {
        for (qsizetype i = 0; i < seconds.size(); ++i) {
            const QString path = root.filePath(QStringLiteral("part%1.flv").arg(i + 1));
            const QString d = QString::number(seconds[i]);
            media::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=" + d, "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=44100:duration=" + d, "-c:v", "libx264", "-g", "25", "-pix_fmt",
                           "yuv420p", "-c:a", "aac", "-shortest", "-f", "flv", path});
            paths << path;
        }
    }
};

Parts *parts = nullptr;

class FlvJoin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!parts) parts = new Parts();
    }
    static void TearDownTestSuite() {
        delete parts;
        parts = nullptr;
    }
    QString outPath(const QString &name) const { return scratch.filePath(name); }
    QTemporaryDir scratch;
};

double durationOf(const QString &path) {
    const auto r = media::runTool(QStringLiteral("ffprobe"),
                                  {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
    return QString::fromUtf8(r.out).trimmed().toDouble();
}

// The decoding times of one stream's packets ("v" or "a"), in file order.
QList<double> packetTimes(const QString &path, const char *stream) {
    const auto r = media::runTool(QStringLiteral("ffprobe"), {"-v", "error", "-select_streams", stream, "-show_entries",
                                                               "packet=dts_time", "-of", "csv=p=0", path});
    QList<double> times;
    for (const auto &line : QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts)) times << line.trimmed().toDouble();
    return times;
}

// An FLV tag as it stands in a file.
QByteArray tag(quint8 type, quint32 timestamp, const QByteArray &body) {
    QByteArray t;
    t.append(char(type));
    t.append(char(body.size() >> 16)).append(char(body.size() >> 8)).append(char(body.size()));
    t.append(char(timestamp >> 16)).append(char(timestamp >> 8)).append(char(timestamp)).append(char(timestamp >> 24));
    t.append(3, '\0');
    t.append(body);
    return t + media::u32(quint32(11 + body.size()));
}
QByteArray flvHeader(quint8 flags = 0x05) { return QByteArray("FLV\x01", 4) + char(flags) + media::u32(9) + media::u32(0); }

const QByteArray kAvcConfig("\x17\x00\x00\x00\x00\x01\x64\x00\x1f", 9);
const QByteArray kAacConfig("\xaf\x00\x12\x10", 4);
QByteArray frame(char key) { return QByteArray("\x27\x01\x00\x00\x00", 5) + key; }

bool isConfig(const flv::Tag &t) {
    if (t.data.size() < 2 || t.data[1] != 0) return false;
    return (t.type == 9 && (uchar(t.data[0]) & 0x0f) == 7) || (t.type == 8 && (uchar(t.data[0]) >> 4) == 10);
}

// The tags the joiner writes for the parts, by kind and time stamp ("*": a configuration).
QStringList joined(const QList<QByteArray> &inputs) {
    QByteArray out;
    flv::Joiner joiner([&](const char *data, qint64 length) { out.append(data, length); });
    for (qsizetype i = 0; i < inputs.size(); ++i) {
        qsizetype at = 0;
        flv::PartReader part(
            [&](char *into, qint64 length) {
                const qint64 n = std::min<qint64>(length, inputs[i].size() - at);
                std::memcpy(into, inputs[i].constData() + at, size_t(n));
                at += n;
                return n;
            },
            QStringLiteral("part %1").arg(i + 1));
        joiner.beginPart(part);
        while (const auto t = part.next()) joiner.add(*t);
        joiner.endPart(QStringLiteral("part %1").arg(i + 1));
    }
    QStringList seen;
    qsizetype at = 0;
    flv::PartReader again(
        [&](char *into, qint64 length) {
            const qint64 n = std::min<qint64>(length, out.size() - at);
            std::memcpy(into, out.constData() + at, size_t(n));
            at += n;
            return n;
        },
        QStringLiteral("joined"));
    while (const auto t = again.next())
        seen << QStringLiteral("%1@%2%3").arg(t->type == 8 ? "a" : "v").arg(t->timestamp).arg(isConfig(*t) ? "*" : "");
    return seen;
}

} // namespace

TEST_F(FlvJoin, PartsBecomeOneFileOfTheirWholeLength) {
    ASSERT_EQ(media::streamTypes(parts->paths[0]), (QStringList{"video", "audio"})) << "ffmpeg made no FLV part";
    const QString out = outPath(QStringLiteral("joined.flv"));
    QList<std::pair<qint64, qint64>> progress;
    runSync(FlvJoiner::join(parts->paths, out, {}, [&](qint64 done, qint64 all) { progress.append({done, all}); }));

    EXPECT_EQ(media::streamTypes(out), (QStringList{"video", "audio"}));
    EXPECT_EQ(media::decodeErrors(out), QByteArray());
    // As long as the parts together.
    double whole = 0;
    for (const QString &p : parts->paths) whole += durationOf(p);
    EXPECT_NEAR(whole, 3.1, 0.3);
    EXPECT_NEAR(durationOf(out), whole, 0.05);
    // Every packet of every part, in order, its time only going forward.
    for (const char *stream : {"v", "a"}) {
        SCOPED_TRACE(stream);
        qsizetype all = 0;
        for (const QString &p : parts->paths) all += packetTimes(p, stream).size();
        const QList<double> times = packetTimes(out, stream);
        EXPECT_EQ(times.size(), all);
        for (qsizetype i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << "packet " << i;
        ASSERT_FALSE(times.isEmpty());
        EXPECT_NEAR(times.back(), whole, 0.15);
    }
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.back().first, progress.back().second);
}

TEST_F(FlvJoin, TagsAreRetimedScriptsLeftOutRepeatedConfigurationsOnce) {
    const QByteArray script = tag(18, 0, QByteArray("\x02\x00\x0aonMetaData", 13));
    const QByteArray first = flvHeader() + script + tag(9, 0, kAvcConfig) + tag(8, 0, kAacConfig) + tag(9, 0, frame(1)) +
                             tag(8, 0, "\xaf\x01x") + tag(8, 23, "\xaf\x01y") + tag(9, 40, frame(2)) + tag(9, 80, frame(3));
    // The second part starts at 5 (some muxers do): it is moved to the first part's end, 120.
    const QByteArray endOfSequence("\x17\x02\x00\x00\x00", 5);
    const QByteArray second = flvHeader() + script + tag(9, 5, kAvcConfig) + tag(8, 5, kAacConfig) + tag(9, 5, frame(1)) +
                              tag(8, 5, "\xaf\x01x") + tag(9, 45, frame(2)) + tag(9, 45, endOfSequence);
    // A third with a new picture configuration keeps it.
    QByteArray otherConfig = kAvcConfig;
    otherConfig[8] = '\x20';
    const QByteArray third = flvHeader() + tag(9, 0, otherConfig) + tag(9, 0, frame(1));
    EXPECT_EQ(joined({first, second, third}),
              (QStringList{"v@0*", "a@0*", "v@0", "a@0", "a@23", "v@40", "v@80", "v@120", "a@120", "v@160", "v@200*",
                           "v@200"}));
}

TEST_F(FlvJoin, PartsItCannotJoinAreRefused) {
    const QByteArray good = flvHeader() + tag(9, 0, kAvcConfig) + tag(9, 0, frame(1)) + tag(9, 40, frame(2));
    const struct {
        const char *name;
        QByteArray second;
        const char *failure;
    } cases[] = {
        {"no FLV file", "<html>403</html>", "part 2 is no FLV file"},
        {"another version", QByteArray("FLV\x02\x05", 5) + media::u32(9) + media::u32(0), "part 2 is no FLV file"},
        {"a header too long", QByteArray("FLV\x01\x05", 5) + media::u32(70000) + media::u32(0), "part 2 has a header of 70000 bytes"},
        {"cut inside a tag", good.left(good.size() - 10), "part 2 stops inside a tag"},
        {"cut inside a tag's head", good.left(flvHeader().size() + 5), "part 2 stops inside a tag"},
        {"an encrypted tag", flvHeader() + tag(9 | 0x20, 0, frame(1)), "part 2 is encrypted"},
        {"only a script", flvHeader() + tag(18, 0, "x"), "part 2 holds no audio or video"},
        {"only a configuration", flvHeader() + tag(9, 0, kAvcConfig), "part 2 holds no audio or video"},
        {"past the longest time an FLV file holds", flvHeader() + tag(9, 0, frame(1)) + tag(9, 0x7fffffff, frame(2)),
         "the parts last longer than an FLV file can"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString a = outPath(QStringLiteral("a.flv")), b = outPath(QStringLiteral("b.flv"));
        media::writeFile(a, good);
        media::writeFile(b, c.second);
        try {
            runSync(FlvJoiner::join({a, b}, outPath(QStringLiteral("out.flv"))));
            ADD_FAILURE() << "joined";
        } catch (const FlvJoinException &e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.failure));
            EXPECT_EQ(e.toString(), QStringLiteral("FlvJoinException: ") + QString::fromUtf8(c.failure));
        }
    }
    // A part that is not there, and no parts at all.
    EXPECT_THROW(runSync(FlvJoiner::join({outPath(QStringLiteral("missing.flv"))}, outPath(QStringLiteral("o.flv")))),
                 FilesystemError);
    EXPECT_THROW(runSync(FlvJoiner::join({}, outPath(QStringLiteral("o.flv")))), FlvJoinException);
}

TEST_F(FlvJoin, CancelledBetweenRunsOfTags) {
    // Parts big enough for the join to look at the cancel: 5 MiB of one tag each side of a turn.
    const QByteArray big = flvHeader() + tag(9, 0, frame(1) + QByteArray(3 * 1024 * 1024, 'x')) +
                           tag(9, 40, frame(2) + QByteArray(3 * 1024 * 1024, 'y'));
    const QString a = outPath(QStringLiteral("a.flv"));
    media::writeFile(a, big);
    try {
        runSync(FlvJoiner::join({a, a}, outPath(QStringLiteral("out.flv")), [] { return true; }));
        ADD_FAILURE() << "joined";
    } catch (const FlvJoinException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("cancelled"));
    }
}
