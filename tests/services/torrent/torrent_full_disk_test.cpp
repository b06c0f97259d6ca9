// The torrent session on a small file system of its own (a tmpfs), against two real libtorrent
// seeds: the disk fills in the middle of the download, the session ends with the system's "No
// space left on device", and the resume file keeps vouching for what was verified (it never
// empties and never loses a piece); once there is room again the next session starts from those
// pieces and ends byte-exact. And a torrent that cannot fit is refused before its first byte.

#include "services/torrent/torrent_session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <gtest/gtest.h>

#include "core/format.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "piece_fixtures.h"
#include "support/event_loop.h"
#include "support/files.h"
#include "support/peer_programs.h"
#include "support/small_disk.h"
#include "swarm_fixtures.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

qint64 vouchedBytes(const TorrentMeta &meta, const QByteArray &bits) {
    qint64 bytes = 0;
    for (int i = 0; i < meta.pieceCount(); ++i)
        if (i / 8 < bits.size() && (quint8(bits[i / 8]) & (0x80 >> (i % 8)))) bytes += meta.pieceSize(i);
    return bytes;
}

// Every bit of `before` is still set in `after`.
bool keepsEveryPiece(const QByteArray &before, const QByteArray &after) {
    if (after.size() < before.size()) return false;
    for (qsizetype i = 0; i < before.size(); ++i)
        if ((quint8(before[i]) & ~quint8(after[i])) != 0) return false;
    return true;
}

} // namespace

TEST(TorrentFullDisk, TheResumeFileSurvivesAFullDiskAndTheNextRunGoesOnFromIt) {
    constexpr qint64 kPayload = 6 * 1024 * 1024;
    constexpr int kPiece = 65536;
    SmallDisk disk(8 * 1024 * 1024);
    ZORBEL_NEEDS_SMALL_DISK(disk);
    Swarm swarm;
    if (!swarm.make(kPayload, kPiece, false)) {
        if (!swarm.skip.isEmpty()) ZORBEL_MISSING_PEER(swarm.skip);
        FAIL() << "no swarm";
    }
    const QByteArray payload = readFile(swarm.payloadPath);
    // Two seeds of 384 KiB/s each: about 8 s for the whole payload, so the disk fills midway.
    const quint16 a = swarm.seedLibtorrent(384 * 1024);
    const quint16 b = swarm.seedLibtorrent(384 * 1024);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    const QStringList seeds{QStringLiteral("127.0.0.1:%1").arg(a), QStringLiteral("127.0.0.1:%1").arg(b)};
    const QString out = disk.filePath(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(out));
    const QString resume = out + QStringLiteral("/.") + swarm.meta.infoHash.hex() + QStringLiteral(".resume");
    const QSet<QString> selected{swarm.meta.files.first().path};

    // The resume file as often as the event loop lets us look: it never empties, never shortens
    // and never loses a piece it vouched for.
    QByteArray last;
    QStringList faults;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!QFileInfo::exists(resume)) return;
        const QByteArray now = readFile(resume);
        const QString fault = now.isEmpty() ? QStringLiteral("empty") : !keepsEveryPiece(last, now) ? QStringLiteral("lost pieces") : QString();
        if (!fault.isEmpty() && !faults.contains(fault)) faults << fault;
        if (!now.isEmpty()) last = now;
    });
    watch.start(2);

    auto first = TorrentSession::create(swarm.meta, out, selected);
    runSync(first->start());
    first->addPeers(seeds);
    ASSERT_TRUE(waitUntil([&] { return first->downloadedBytes() >= kPayload / 4 && vouchedBytes(swarm.meta, last) > 0; },
                          std::chrono::seconds(60)))
        << first->downloadedBytes() << " bytes verified, " << first->peerCount() << " peers";
    ASSERT_FALSE(first->finished());
    const qint64 vouchedAtFill = vouchedBytes(swarm.meta, last);
    disk.fill();
    ASSERT_TRUE(waitUntil([&] { return first->failure().has_value() || first->finished(); }, std::chrono::seconds(60)))
        << first->downloadedBytes() << " bytes verified";
    ASSERT_TRUE(first->failure().has_value()) << "finished although the disk was full";
    EXPECT_TRUE(first->failure()->contains(QStringLiteral("No space left on device"))) << first->failure()->toStdString();
    // The stop's own write of the resume file has had its turn.
    spin(std::chrono::milliseconds(300));
    watch.stop();
    EXPECT_TRUE(faults.isEmpty()) << faults.join(u',').toStdString();
    const QByteArray bits = readFile(resume);
    ASSERT_EQ(bits.size(), (swarm.meta.pieceCount() + 7) / 8);
    const qint64 vouched = vouchedBytes(swarm.meta, bits);
    EXPECT_GE(vouched, vouchedAtFill);
    EXPECT_LT(vouched, kPayload);
    first.reset();

    // Room again: the next session takes over every vouched piece and fetches the rest.
    disk.release();
    auto second = TorrentSession::create(swarm.meta, out, selected);
    runSync(second->start());
    EXPECT_EQ(second->resumedBytes(), vouched);
    second->addPeers(seeds);
    ASSERT_TRUE(waitUntil([&] { return second->finished() || second->failure().has_value(); }, std::chrono::seconds(90)))
        << second->downloadedBytes() << " bytes verified";
    ASSERT_TRUE(second->finished()) << second->failure().value_or(QString()).toStdString();
    EXPECT_EQ(readFile(out + QLatin1Char('/') + swarm.meta.files.first().path), payload);
    // The finish writes the resume file (and then reports).
    EXPECT_TRUE(waitUntil([&] { return vouchedBytes(swarm.meta, readFile(resume)) == kPayload; }))
        << vouchedBytes(swarm.meta, readFile(resume)) << " bytes vouched";
}

TEST(TorrentFullDisk, ATorrentThatCannotFitIsRefusedBeforeItsFirstByte) {
    SmallDisk disk(1024 * 1024);
    ZORBEL_NEEDS_SMALL_DISK(disk);
    // Two files of 800 KB and 400 KB on a disk of 1 MiB: both do not fit, the second alone does;
    // and a file the disk already holds whole needs no room again.
    const QByteArray content = streamBytes(1200 * 1000);
    const TorrentMeta meta = makeMeta({{"a", 800 * 1000}, {"b", 400 * 1000}}, 65536, content);
    const QString out = disk.filePath(QStringLiteral("out"));
    struct Case {
        QSet<QString> selected;
        qint64 held; // bytes of "a" already on the disk
        bool refused;
    };
    const Case cases[] = {
        {{QStringLiteral("t/a"), QStringLiteral("t/b")}, 0, true},
        {{QStringLiteral("t/b")}, 0, false},
        {{QStringLiteral("t/a")}, 800 * 1000, false},
    };
    const AppLang before = S::_lang;
    S::setLanguage(AppLang::fr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.held);
        QDir(out).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(out + QStringLiteral("/t")));
        if (c.held > 0) {
            QFile held(out + QStringLiteral("/t/a"));
            ASSERT_TRUE(held.open(QIODevice::WriteOnly));
            held.write(content.left(c.held));
        }
        auto session = TorrentSession::create(meta, out, c.selected);
        QString failure;
        try {
            runSync(session->start());
        } catch (const FilesystemError &e) {
            failure = e.message();
        }
        session->stop();
        if (c.refused) {
            EXPECT_TRUE(failure.startsWith(QStringLiteral("Espace libre insuffisant pour 1.1 MB"))) << failure.toStdString();
            EXPECT_FALSE(QFile::exists(out + QStringLiteral("/t/a"))) << "nothing is made";
            EXPECT_FALSE(QFile::exists(out + QStringLiteral("/.") + meta.infoHash.hex() + QStringLiteral(".resume")));
        } else {
            EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
        }
    }
    S::setLanguage(before);
}
