// The torrent bench (bench/zorbel_torrent, the program's own service and sessions) killed with
// SIGKILL at about half of a download from a real libtorrent seed, then started again: it takes over
// every piece of the resume file, fetches none of them again, ends with the seed's bytes, and
// libtorrent's own check of the output finds it complete.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "support/event_loop.h"
#include "support/peer_programs.h"
#include "swarm_fixtures.h"

using namespace zorbel;
using namespace zorbel::test;

#ifndef ZORBEL_TORRENT_BENCH
#define ZORBEL_TORRENT_BENCH ""
#endif

TEST(TorrentRestart, KilledAtHalfAndStartedAgainFetchesNoVerifiedPieceAgain) {
    if (QStringLiteral(ZORBEL_TORRENT_BENCH).isEmpty()) GTEST_SKIP() << "built without the benches";
    constexpr qint64 kPayload = 4 * 1024 * 1024;
    constexpr int kPiece = 65536;
    Swarm swarm;
    if (!swarm.make(kPayload, kPiece, true)) {
        if (!swarm.skip.isEmpty()) ZORBEL_MISSING_PEER(swarm.skip);
        FAIL() << "no swarm";
    }
    // About 8 s for the whole payload: the resume file is written at most every 3 s.
    ASSERT_NE(swarm.seedLibtorrent(512 * 1024), 0);
    ASSERT_TRUE(swarm.waitForSeeds(1));
    const QString out = swarm.dir.filePath("out");

    QProcess first;
    first.setReadChannel(QProcess::StandardError);
    first.start(QStringLiteral(ZORBEL_TORRENT_BENCH), {swarm.torrentPath, out, "--dht", "none"});
    // The bench writes its share in the user's locale: 12.5% or 12,5%.
    static const QRegularExpression percent(QStringLiteral("^\\s*([0-9]+(?:[.,][0-9]+)?)\\s*%"));
    double reached = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            while (first.canReadLine()) {
                const auto m = percent.match(QString::fromLatin1(first.readLine()));
                if (m.hasMatch()) reached = m.captured(1).replace(u',', u'.').toDouble();
            }
            return reached >= 50 || first.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(30)));
    ASSERT_EQ(first.state(), QProcess::Running);
    first.kill();
    first.waitForFinished(5000);
    EXPECT_LT(reached, 100);

    // The pieces the resume file vouches for.
    QFile resume(out + "/." + swarm.meta.infoHash.hex() + ".resume");
    ASSERT_TRUE(resume.open(QIODevice::ReadOnly));
    const QByteArray bits = resume.readAll();
    qint64 vouched = 0;
    for (int i = 0; i < swarm.meta.pieceCount(); ++i)
        if (i / 8 < bits.size() && (quint8(bits[i / 8]) & (0x80 >> (i % 8)))) vouched += swarm.meta.pieceSize(i);
    EXPECT_GT(vouched, 0);

    QProcess second;
    second.start(QStringLiteral(ZORBEL_TORRENT_BENCH), {swarm.torrentPath, out, "--dht", "none"});
    ASSERT_TRUE(second.waitForFinished(40000));
    EXPECT_EQ(second.exitCode(), 0);
    const QString log = QString::fromLatin1(second.readAllStandardError());
    const QString summary = QString::fromLatin1(second.readAllStandardOutput()).trimmed();
    const auto taken = QRegularExpression(QStringLiteral("resume: (\\d+) of (\\d+) bytes")).match(log);
    ASSERT_TRUE(taken.hasMatch()) << log.toStdString();
    EXPECT_EQ(taken.captured(1).toLongLong(), vouched);
    const auto fetched = QRegularExpression(QStringLiteral("^bytes=(\\d+) seconds=")).match(summary);
    ASSERT_TRUE(fetched.hasMatch()) << summary.toStdString();
    // Every other byte is fetched, and nothing of the vouched pieces: a block may come twice only
    // when a choke released the requests the seed still had on their way (at most one pipeline of
    // 16 blocks), far less than the vouched bytes.
    const qint64 bytes = fetched.captured(1).toLongLong();
    EXPECT_GE(bytes, kPayload - vouched);
    EXPECT_LE(bytes, kPayload - vouched + 16 * 16384) << "no vouched piece is fetched again";
    EXPECT_GT(vouched, 16 * 16384);

    EXPECT_EQ(sha256Of(out + "/payload.bin"), sha256Of(swarm.payloadPath));
    EXPECT_EQ(swarm.recheck(out), QStringLiteral("PROGRESS 100.0"));
}

// Scripts run the bench and read its exit status: it ends on its own whatever the outcome, also
// when the outcome is known before it ever waits (a complete resume file, a link that does not parse).
TEST(TorrentRestart, TheBenchEndsWithItsOutcome) {
    if (QStringLiteral(ZORBEL_TORRENT_BENCH).isEmpty()) GTEST_SKIP() << "built without the benches";
    QTemporaryDir dir;
    // A complete single-file torrent of one piece, its data and a resume file that says so.
    const QByteArray data(1000, 'd');
    const QByteArray info = "d6:lengthi1000e4:name5:a.bin12:piece lengthi16384e6:pieces20:" +
                            QCryptographicHash::hash(data, QCryptographicHash::Sha1) + "e";
    const QString torrent = dir.filePath("a.torrent");
    {
        QFile f(torrent);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("d4:info" + info + "e");
        QDir().mkpath(dir.filePath("done"));
        QFile a(dir.filePath("done/a.bin"));
        ASSERT_TRUE(a.open(QIODevice::WriteOnly));
        a.write(data);
        const QString hex = QString::fromLatin1(QCryptographicHash::hash(info, QCryptographicHash::Sha1).toHex());
        QFile resume(dir.filePath("done/." + hex + ".resume"));
        ASSERT_TRUE(resume.open(QIODevice::WriteOnly));
        resume.write("\x80");
    }
    struct Case {
        QString source, out;
        int code;
        QString said; // on stdout when the run completes, else on stderr
    };
    const Case cases[] = {
        {torrent, dir.filePath("done"), 0, "bytes=0 "},
        {"magnet:?dn=x", dir.filePath("m"), 1, "error: Invalid magnet link: missing info hash"},
        {dir.filePath("missing.torrent"), dir.filePath("m"), 1, "error: "},
    };
    for (const Case &c : cases) {
        QProcess p;
        p.start(QStringLiteral(ZORBEL_TORRENT_BENCH), {c.source, c.out, "--dht", "none"});
        ASSERT_TRUE(p.waitForFinished(30000)) << c.source.toStdString() << ": still running";
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), c.code) << c.source.toStdString();
        const QString out = QString::fromUtf8(c.code == 0 ? p.readAllStandardOutput() : p.readAllStandardError());
        EXPECT_TRUE(out.contains(c.said)) << out.toStdString();
    }
}
