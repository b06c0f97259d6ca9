// The torrent service end to end on 127.0.0.1 against real clients: a .torrent announced to Debian's
// opentracker and seeded by libtorrent, transmission-daemon or aria2c is downloaded whole (SHA-256
// equal), and a seed reachable only over uTP is counted as a uTP peer. Each test is bounded in time;
// a seed found through a DHT node alone is downloaded too, and so are magnet links, through the
// tracker or a DHT node alone. A seed that lies beside an honest one costs little and is dropped, and
// a seed that quits and starts again is used again. A test whose client is not installed skips
// itself (fails under CI).

#include "services/torrent/torrent_service.h"

#include <QDir>
#include <QUrl>

#include <gtest/gtest.h>

#include "services/torrent/dht.h"
#include "services/torrent/torrent_session.h"
#include "core/clock.h"
#include "scripted_peer.h"
#include "support/event_loop.h"
#include "support/peer_programs.h"
#include "swarm_fixtures.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

constexpr qint64 kPayload = 3 * 1024 * 1024 + 12345;
constexpr int kPiece = 65536;

struct Download {
    TorrentService service;
    std::shared_ptr<TorrentInfo> info;
    int maxUtpPeers = 0;

    ~Download() {
        service.dispose();
        spin(std::chrono::milliseconds(50));
    }
    QList<TorrentStatus> seen;

    // Starts the .torrent (or the magnet link) into `folder`.
    void start(const QString &torrentOrMagnet, const QString &folder) {
        if (torrentOrMagnet.startsWith(QStringLiteral("magnet:")))
            info = std::make_shared<TorrentInfo>(runSync(service.parseMagnetLink(torrentOrMagnet, folder)));
        else
            info = std::make_shared<TorrentInfo>(runSync(service.parseTorrentFile(torrentOrMagnet, folder)));
        service.startTorrent(info, [this](TorrentInfo &t) {
            maxUtpPeers = std::max(maxUtpPeers, t.utpPeers);
            if (seen.isEmpty() || seen.last() != t.status) seen.append(t.status);
        });
    }
    bool completed(std::chrono::seconds limit) {
        return waitUntil([&] { return info->status == TorrentStatus::completed; }, limit);
    }
};

enum class Client { libtorrent, transmission, aria2 };

void downloadFrom(Client client) {
    Swarm swarm;
    if (!swarm.make(kPayload, kPiece, true)) {
        if (!swarm.skip.isEmpty()) ZORBEL_MISSING_PEER(swarm.skip);
        FAIL() << "no swarm";
    }
    const quint16 port = client == Client::libtorrent     ? swarm.seedLibtorrent()
                         : client == Client::transmission ? swarm.seedTransmission()
                                                          : swarm.seedAria2();
    if (!swarm.skip.isEmpty()) ZORBEL_MISSING_PEER(swarm.skip);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(swarm.waitForSeeds(1)) << "the seed never reached the tracker";

    Download d;
    const QString out = swarm.dir.filePath("out");
    d.start(swarm.torrentPath, out);
    // Transmission unchokes on its 10 s rounds.
    const bool done = d.completed(std::chrono::seconds(45));
    if (!done) {
        const auto s = d.service.session(d.info->id);
        ASSERT_TRUE(s);
        FAIL() << toString(d.info->status).toStdString() << ": " << s->knownCount() << " known, " << s->peerCount()
               << " open (" << s->utpPeerCount() << " uTP, " << s->seedCount() << " seeds), " << s->connectingCount()
               << " connecting, " << s->failedCount() << " failed, " << s->receivedBytes() << " bytes";
    }
    EXPECT_EQ(sha256Of(out + "/payload.bin"), sha256Of(swarm.payloadPath));
    EXPECT_EQ(d.info->progress, 100);
    EXPECT_TRUE(QFile::exists(out + "/." + swarm.meta.infoHash.hex() + ".resume"));
}

} // namespace

TEST(TorrentSwarm, FromALibtorrentSeedThroughOpentracker) { downloadFrom(Client::libtorrent); }

TEST(TorrentSwarm, FromATransmissionSeedThroughOpentracker) { downloadFrom(Client::transmission); }

TEST(TorrentSwarm, FromAnAria2SeedThroughOpentracker) { downloadFrom(Client::aria2); }

TEST(TorrentSwarm, OverUtpOnlyItsPeersCountAsUtp) {
    Swarm swarm;
    if (!swarm.make(kPayload, kPiece, false)) {
        if (!swarm.skip.isEmpty()) ZORBEL_MISSING_PEER(swarm.skip);
        FAIL() << "no swarm";
    }
    // Held to about 2 s, so that ticks report the peer while it is connected.
    const quint16 port = swarm.seedLibtorrent(1536 * 1024);
    ASSERT_NE(port, 0);
    UdpRelay relay(port);
    Download d;
    const QString out = swarm.dir.filePath("out");
    d.start(swarm.torrentPath, out);
    ASSERT_TRUE(waitUntil([&] { return d.service.session(d.info->id) != nullptr; }));
    // The relay's port has no TCP listener: only the uTP attempt can reach the seed.
    d.service.session(d.info->id)->addPeers({QStringLiteral("127.0.0.1:%1").arg(relay.port())});
    ASSERT_TRUE(d.completed(std::chrono::seconds(45))) << toString(d.info->status).toStdString();
    EXPECT_EQ(sha256Of(out + "/payload.bin"), sha256Of(swarm.payloadPath));
    EXPECT_EQ(d.maxUtpPeers, 1);
}

// A magnet link: the info dictionary comes from the seed (ut_metadata), then the payload.
void magnetFrom(bool throughTracker) {
    Swarm swarm;
    if (!swarm.make(kPayload, kPiece, throughTracker)) {
        if (!swarm.skip.isEmpty()) ZORBEL_MISSING_PEER(swarm.skip);
        FAIL() << "no swarm";
    }
    const quint16 port = swarm.seedLibtorrent();
    ASSERT_NE(port, 0);
    QString magnet = QStringLiteral("magnet:?xt=urn:btih:") + swarm.meta.infoHash.hex() + QStringLiteral("&dn=from+peers");
    if (throughTracker) {
        ASSERT_TRUE(swarm.waitForSeeds(1));
        magnet += QStringLiteral("&tr=") + QString::fromLatin1(QUrl::toPercentEncoding(swarm.trackerUrl));
    } else {
        const quint16 node = swarm.dhtNodeWithPeer(port);
        if (!swarm.skip.isEmpty()) ZORBEL_MISSING_PEER(swarm.skip);
        ASSERT_NE(node, 0);
        DhtSettings::setBootstrapRouters({{QStringLiteral("127.0.0.1"), node}});
    }
    Download d;
    const QString out = swarm.dir.filePath("out");
    d.start(magnet, out);
    EXPECT_EQ(d.info->status, TorrentStatus::fetching);
    const bool done = d.completed(std::chrono::seconds(40));
    DhtSettings::setBootstrapRouters({});
    ASSERT_TRUE(done) << toString(d.info->status).toStdString() << " " << d.info->errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(d.seen, (QList<TorrentStatus>{TorrentStatus::fetching, TorrentStatus::downloading, TorrentStatus::completed}));
    EXPECT_EQ(d.info->name, QStringLiteral("payload.bin"));
    EXPECT_EQ(d.info->totalSize, kPayload);
    ASSERT_EQ(d.info->files.size(), 1);
    EXPECT_TRUE(d.info->files[0].selected);
    EXPECT_EQ(sha256Of(out + "/payload.bin"), sha256Of(swarm.payloadPath));
}

TEST(TorrentSwarm, AMagnetLinkThroughOpentracker) { magnetFrom(true); }

TEST(TorrentSwarm, AMagnetLinkThroughADhtNodeAlone) { magnetFrom(false); }

TEST(TorrentSwarm, FromASeedFoundThroughADhtNodeAlone) {
    Swarm swarm;
    if (!swarm.make(kPayload, kPiece, false)) {
        if (!swarm.skip.isEmpty()) ZORBEL_MISSING_PEER(swarm.skip);
        FAIL() << "no swarm";
    }
    const quint16 port = swarm.seedLibtorrent();
    ASSERT_NE(port, 0);
    const quint16 node = swarm.dhtNodeWithPeer(port);
    if (!swarm.skip.isEmpty()) ZORBEL_MISSING_PEER(swarm.skip);
    ASSERT_NE(node, 0);
    DhtSettings::setBootstrapRouters({{QStringLiteral("127.0.0.1"), node}});
    Download d;
    const QString out = swarm.dir.filePath("out");
    d.start(swarm.torrentPath, out);
    const bool done = d.completed(std::chrono::seconds(30));
    DhtSettings::setBootstrapRouters({});
    ASSERT_TRUE(done) << toString(d.info->status).toStdString();
    EXPECT_EQ(sha256Of(out + "/payload.bin"), sha256Of(swarm.payloadPath));
}

TEST(TorrentSwarm, AFastLiarBesideASlowHonestSeedCostsLittleAndIsDropped) {
    Swarm swarm;
    if (!swarm.make(kPayload, kPiece, false)) {
        if (!swarm.skip.isEmpty()) ZORBEL_MISSING_PEER(swarm.skip);
        FAIL() << "no swarm";
    }
    // The honest libtorrent seed gives about 1 MiB/s; the liar answers every request at once and
    // turns every fourth piece into garbage.
    const quint16 port = swarm.seedLibtorrent(1024 * 1024);
    ASSERT_NE(port, 0);
    QFile payload(swarm.payloadPath);
    ASSERT_TRUE(payload.open(QIODevice::ReadOnly));
    ScriptedPeer liar(swarm.meta, payload.readAll());
    liar.corrupt = [](quint32 piece) { return piece % 4 == 3; };
    liar.autoAnswer = true;
    Download d;
    const QString out = swarm.dir.filePath("out");
    d.start(swarm.torrentPath, out);
    ASSERT_TRUE(waitUntil([&] { return d.service.session(d.info->id) != nullptr; }));
    auto session = d.service.session(d.info->id);
    session->addPeers({liar.address(), QStringLiteral("127.0.0.1:%1").arg(port)});
    ASSERT_TRUE(waitUntil([&] { return liar.gotHandshake(); }));
    liar.greet();
    liar.unchoke();
    ASSERT_TRUE(d.completed(std::chrono::seconds(45))) << toString(d.info->status).toStdString() << " "
                                                       << session->receivedBytes() << " bytes";
    EXPECT_EQ(sha256Of(out + "/payload.bin"), sha256Of(swarm.payloadPath));
    EXPECT_TRUE(session->isBanned(liar.address()));
    EXPECT_FALSE(session->isBanned(QStringLiteral("127.0.0.1:%1").arg(port)));
    EXPECT_LE(session->receivedBytes(), 2 * kPayload);
}

TEST(TorrentSwarm, ASeedThatQuitsAndStartsAgainIsUsedAgain) {
    Swarm swarm;
    if (!swarm.make(kPayload, kPiece, false)) {
        if (!swarm.skip.isEmpty()) ZORBEL_MISSING_PEER(swarm.skip);
        FAIL() << "no swarm";
    }
    const quint16 port = swarm.seedLibtorrent(512 * 1024);
    ASSERT_NE(port, 0);
    Download d;
    const QString out = swarm.dir.filePath("out");
    d.start(swarm.torrentPath, out);
    ASSERT_TRUE(waitUntil([&] { return d.service.session(d.info->id) != nullptr; }));
    auto session = d.service.session(d.info->id);
    session->addPeers({QStringLiteral("127.0.0.1:%1").arg(port)});
    ASSERT_TRUE(waitUntil([&] { return session->downloadedBytes() >= kPayload / 4; }, std::chrono::seconds(30)));
    // The only seed quits: nothing to download from.
    stopProgram(swarm.process());
    ASSERT_TRUE(waitUntil([&] { return session->peerCount() == 0; }));
    const qint64 before = session->downloadedBytes();
    EXPECT_LT(before, kPayload);
    // It starts again on the same address, and is asked again once its back-off has passed.
    ASSERT_EQ(swarm.seedLibtorrent(0, port), port);
    spin(std::chrono::milliseconds(1500));
    EXPECT_EQ(session->peerCount(), 0) << "not before its back-off";
    Clock::advance(TorrentSession::kRetryFirst);
    ASSERT_TRUE(d.completed(std::chrono::seconds(45))) << toString(d.info->status).toStdString() << " "
                                                       << session->downloadedBytes() << " of " << kPayload;
    EXPECT_EQ(sha256Of(out + "/payload.bin"), sha256Of(swarm.payloadPath));
    Clock::reset();
}

// What libtorrent writes by default: a hybrid torrent whose files each start a piece, the gaps
// filled by pad files. It is downloaded through its version 1 half from a libtorrent seed; the pad
// files are neither listed nor written.
TEST(TorrentSwarm, AHybridTorrentWithPadFilesFromALibtorrentSeed) {
    Swarm swarm;
    const QList<qint64> sizes{100000, 5, 70001, 32768, 200003};
    if (!swarm.makeHybridFolder(QStringLiteral("album"), sizes, 32768)) {
        if (!swarm.skip.isEmpty()) ZORBEL_MISSING_PEER(swarm.skip);
        FAIL() << "no swarm";
    }
    int pads = 0;
    for (const auto &f : swarm.meta.files) pads += f.pad ? 1 : 0;
    ASSERT_GE(pads, 3) << "libtorrent wrote no pad files";
    const quint16 port = swarm.seedLibtorrent();
    ASSERT_NE(port, 0);
    Download d;
    const QString out = swarm.dir.filePath("out");
    d.start(swarm.torrentPath, out);
    ASSERT_EQ(d.info->files.size(), sizes.size());
    for (int i = 0; i < sizes.size(); ++i) EXPECT_EQ(d.info->files[i].size, sizes[i]) << i;
    ASSERT_TRUE(waitUntil([&] { return d.service.session(d.info->id) != nullptr; }));
    d.service.session(d.info->id)->addPeers({QStringLiteral("127.0.0.1:%1").arg(port)});
    ASSERT_TRUE(d.completed(std::chrono::seconds(45))) << toString(d.info->status).toStdString();
    for (int i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(sha256Of(out + QStringLiteral("/album/%1.bin").arg(i)),
                  sha256Of(swarm.payloadPath + QStringLiteral("/%1.bin").arg(i)))
            << i;
    QStringList written = QDir(out + "/album").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_EQ(written, (QStringList{"0.bin", "1.bin", "2.bin", "3.bin", "4.bin"}));
    EXPECT_FALSE(QFileInfo::exists(out + "/album/.pad"));
}
