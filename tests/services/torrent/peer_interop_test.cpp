// Our peer wire protocol and uTP against real BitTorrent clients on 127.0.0.1: a libtorrent seed
// (python3-libtorrent) and transmission-daemon, each started here with DHT, LPD, PEX, UPnP and
// NAT-PMP off. A test whose client is not installed skips itself (fails under CI).

#include "services/torrent/peer.h"
#include "services/torrent/torrent_meta.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkDatagram>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include "support/event_loop.h"
#include "support/peer_programs.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

constexpr qint64 kPayloadSize = 5 * 16384 + 1000;
constexpr int kPieceSize = 32768;
const QByteArray kOurId = QByteArray("-ZB0100-interop00000");

struct Seed {
    QTemporaryDir dir;
    quint16 port = 0;
    quint16 rpcPort = 0; // transmission-daemon's
    TorrentMeta meta;
    QByteArray payload;
    QProcess process;
    QString skip;

    ~Seed() { stopProgram(process); }
};

void startLibtorrent(Seed &s) {
    const QString python = QStringLiteral("/usr/bin/python3");
    QProcess probe;
    probe.start(python, {"-c", "import libtorrent"});
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        s.skip = QStringLiteral("python3-libtorrent");
        return;
    }
    s.port = freePort();
    const QString script = qEnvironmentVariable("ZORBEL_SOURCE_DIR") + "/tests/services/torrent/peers/libtorrent_seed.py";
    s.process.start(python, {script, s.dir.path(), QString::number(kPayloadSize), QString::number(kPieceSize),
                             QString::number(s.port)});
    ASSERT_TRUE(waitUntil([&]() { return s.process.canReadLine() || s.process.state() == QProcess::NotRunning; },
                          std::chrono::seconds(60)));
    const QByteArray line = s.process.readLine().trimmed();
    ASSERT_TRUE(line.startsWith("READY ")) << line.toStdString() << s.process.readAllStandardError().toStdString();
    s.meta = TorrentMeta::readFile(s.dir.filePath("seed.torrent"));
    QFile f(s.dir.filePath("payload.bin"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    s.payload = f.readAll();
    EXPECT_EQ(QString::fromLatin1(line.mid(6)), s.meta.infoHash.hex());
}

void startTransmission(Seed &s) {
    const QString create = QStandardPaths::findExecutable("transmission-create");
    if (transmissionDaemon().isEmpty() || create.isEmpty()) {
        s.skip = QStringLiteral("transmission-daemon and transmission-create");
        return;
    }
    QDir root(s.dir.path());
    root.mkpath("data");
    QByteArray payload(kPayloadSize, '\0');
    for (qint64 i = 0; i < kPayloadSize; ++i) payload[i] = char((i * 131 + i / 977) & 0xFF);
    QFile f(root.filePath("data/payload.bin"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(payload);
    f.close();
    s.payload = payload;
    QProcess maker;
    maker.start(create, {"-o", root.filePath("seed.torrent"), "-s", QString::number(kPieceSize / 1024),
                         root.filePath("data/payload.bin")});
    ASSERT_TRUE(maker.waitForFinished(30000));
    ASSERT_EQ(maker.exitCode(), 0) << maker.readAllStandardError().toStdString();
    s.meta = TorrentMeta::readFile(root.filePath("seed.torrent"));
    s.port = freePort();
    s.rpcPort = freePort();
    ASSERT_TRUE(zorbel::test::startTransmission(s.process, root.path(), root.filePath("seed.torrent"), root.filePath("data"), s.port,
                                                {.utp = true, .rpcPort = s.rpcPort}));
}

// What transmission-remote says about the seed's torrent.
QString transmissionInfo(const Seed &s) {
    QProcess remote;
    remote.start(QStandardPaths::findExecutable("transmission-remote"),
                 {QStringLiteral("127.0.0.1:%1").arg(s.rpcPort), "-t", "all", "-i"});
    remote.waitForFinished(30000);
    return QString::fromUtf8(remote.readAllStandardOutput());
}

// The daemon has started, taken the torrent from its watch folder and checked the data (all of it
// is there): from here on it answers a peer. (How long that takes is the machine's business, not
// the test's: the limit is only a guard against a daemon that never gets there.)
bool waitUntilSeeding(Seed &s) {
    return waitUntil([&]() {
        if (s.process.state() == QProcess::NotRunning) return true;
        const QString info = transmissionInfo(s);
        return info.contains("Percent Done: 100%");
    }, std::chrono::minutes(3)) && s.process.state() != QProcess::NotRunning;
}

struct Fetch {
    bool handshake = false;
    bool hasAll = false;
    bool utp = false;
    bool extensions = false;
    QByteArray block;
    QString error;
};

// Connects (over uTP through a relay when `viaUtp`) and waits for the seed's pieces; with
// `wantBlock`, also to be unchoked, and fetches block 0.
Fetch fetchBlockZero(const Seed &s, bool viaUtp, bool wantBlock, std::chrono::seconds limit) {
    Fetch result;
    UtpMultiplexer mux;
    std::unique_ptr<UdpRelay> relay;
    quint16 port = s.port;
    if (viaUtp) {
        EXPECT_TRUE(mux.start());
        relay = std::make_unique<UdpRelay>(s.port);
        port = relay->port();
    }
    const qint64 end = QDateTime::currentMSecsSinceEpoch() + std::chrono::milliseconds(limit).count();
    // The client may still be loading or checking the torrent: try again until it answers.
    while (QDateTime::currentMSecsSinceEpoch() < end) {
        auto peer = Peer::create("127.0.0.1", port, s.meta.infoHash, kOurId, s.meta.pieceCount(),
                                 viaUtp ? &mux : nullptr);
        bool requested = false, closed = false;
        bool hasAll = false;
        peer->onHave = [&](Peer *p) {
            hasAll = std::all_of(p->hasPiece().begin(), p->hasPiece().end(), [](bool b) { return b; });
        };
        peer->onUnchoke = [&](Peer *p) {
            if (!requested && wantBlock) p->sendRequest(0, 0, 16384);
            requested = true;
        };
        peer->onBlock = [&](Peer *, quint32 index, quint32 offset, const QByteArray &b) {
            if (index == 0 && offset == 0) result.block = b;
        };
        peer->onClose = [&](Peer *) { closed = true; };
        struct Outcome {
            bool done = false;
            QString error;
        };
        auto out = std::make_shared<Outcome>();
        [](std::shared_ptr<Peer> p, std::shared_ptr<Outcome> o) -> QCoro::Task<void> {
            try {
                auto connecting = p->connect();
                co_await std::move(connecting);
            } catch (const ZorbelError &x) {
                o->error = x.message();
            }
            o->done = true;
        }(peer, out);
        waitUntil([&]() { return out->done; }, std::chrono::seconds(15));
        result.error = out->error;
        const bool done = out->done;
        if (done && result.error.isEmpty()) {
            result.utp = peer->isUtp();
            waitUntil([&]() { return closed || !result.block.isEmpty() || (!wantBlock && hasAll); },
                      std::chrono::milliseconds(std::max<qint64>(0, end - QDateTime::currentMSecsSinceEpoch())));
            result.handshake = result.handshake || peer->handshakeDone();
            result.extensions = peer->supportsExtensions();
            result.hasAll = hasAll;
            if (!result.block.isEmpty() || (!wantBlock && hasAll && !closed)) {
                peer->close();
                return result;
            }
        }
        peer->close();
        spin(std::chrono::milliseconds(300));
    }
    return result;
}

void expectBlockZero(const Seed &s, const Fetch &f, bool utp) {
    EXPECT_TRUE(f.handshake) << f.error.toStdString();
    EXPECT_EQ(f.utp, utp);
    ASSERT_EQ(f.block.size(), 16384) << f.error.toStdString();
    EXPECT_EQ(f.block, s.payload.left(16384));
}

} // namespace

TEST(PeerInterop, Libtorrent) {
    Seed s;
    startLibtorrent(s);
    if (!s.skip.isEmpty()) ZORBEL_MISSING_PEER(s.skip);
    ASSERT_FALSE(HasFatalFailure());
    const Fetch tcp = fetchBlockZero(s, false, true, std::chrono::seconds(20));
    expectBlockZero(s, tcp, false);
    EXPECT_TRUE(tcp.extensions);
    EXPECT_TRUE(tcp.hasAll);
    const Fetch utp = fetchBlockZero(s, true, true, std::chrono::seconds(20));
    expectBlockZero(s, utp, true);
}

TEST(PeerInterop, Transmission) {
    Seed s;
    ZORBEL_NEEDS_PEER_PROGRAMS("transmission-remote");
    startTransmission(s);
    if (!s.skip.isEmpty()) ZORBEL_MISSING_PEER(s.skip);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntilSeeding(s)) << "the daemon seeds\n" << transmissionInfo(s).toStdString()
                                     << s.process.readAllStandardError().toStdString();
    // Transmission unchokes on its 10 s choke round only: its block fetch is left to the libtorrent
    // test; here the handshake over our uTP is answered with the whole torrent's pieces. A seeding
    // daemon answers within a second or two; the limit is a guard against a hang.
    const Fetch utp = fetchBlockZero(s, true, false, std::chrono::seconds(60));
    EXPECT_TRUE(utp.handshake) << utp.error.toStdString();
    EXPECT_TRUE(utp.utp);
    EXPECT_TRUE(utp.hasAll);
}
