// The metadata fetch of a magnet link from real BitTorrent clients seeding on 127.0.0.1:
// transmission-daemon, a libtorrent seed (python3-libtorrent) and aria2c, each found once through a
// real tracker (opentracker) and once through a real DHT node alone (bittorrent-dht under node,
// bootstrapping off). Each seeds a torrent whose info dictionary takes two metadata pieces. A test
// whose client is not installed skips itself.

#include "services/torrent/metadata_fetcher.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <memory>

#include "services/torrent/bencode.h"
#include "services/torrent/dht.h"
#include "services/torrent/peer.h"
#include "services/torrent/tracker.h"
#include "services/torrent/tracker_test_access.h"
#include "support/event_loop.h"
#include "support/peer_programs.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

// 1280 pieces of 16 KiB: 25,600 bytes of piece hashes, so the dictionary is two metadata pieces.
constexpr qint64 kPayloadSize = 1280 * 16384;
// makeTorrent hands this to transmission-create in KiB (16384 / 1024 = 16), the libtorrent script
// gets it in bytes. It is the payload's piece size, apart from MetadataFetcher::kPieceSize, which
// readTorrent checks against.
constexpr int kPieceSize = 16384;

// With the variable unset the path starts at /tests, so the DHT package is not found there and the
// DHT half counts as missing.
QString peersFolder() { return qEnvironmentVariable("ZORBEL_SOURCE_DIR") + "/tests/services/torrent/peers"; }

// One client process and the torrent it seeds. A start function fills it in, and the other fields
// count only while skip is empty. The destructor body runs before the members go, so the client is
// stopped while its folder still exists.
struct Seeder {
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;
    QByteArray info; // the info dictionary's bytes as the torrent file holds them
    // The raw 20 bytes, not hex; the whitelist and the DHT script get toHex() of it.
    QByteArray infoHash;
    QString skip;
    // Zero for the other clients, and waitUntilReady picks its readiness check by that.
    quint16 rpcPort = 0; // transmission-daemon's
    ~Seeder() { stopProgram(process); }

    // A failed ASSERT returns from this function alone, so callers have to look at
    // HasFatalFailure() before they go on.
    void readTorrent(const QString &path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        const auto raw = Bencode::rawValue(bytes);
        ASSERT_TRUE(raw);
        info = raw->toByteArray();
        // The v1 info hash is the SHA-1 of the bencoded dictionary, so it is taken over the stored
        // bytes, the same ones the fetched result is compared with.
        infoHash = QCryptographicHash::hash(info, QCryptographicHash::Sha1);
        // Keeps the premise of the tests: a dictionary that fits in one metadata piece would not
        // make the fetch join several.
        ASSERT_GT(info.size(), MetadataFetcher::kPieceSize);
    }
};

// A payload and its torrent (v1, no tracker) made by transmission-create.
void makeTorrent(Seeder &s, const QString &dataDir) {
    const QString create = QStandardPaths::findExecutable("transmission-create");
    if (create.isEmpty()) {
        s.skip = QStringLiteral("transmission-create");
        return;
    }
    QDir().mkpath(dataDir);
    QFile f(dataDir + "/payload.bin");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    QByteArray chunk(1 << 20, '\0');
    // The payload is 20 chunks of 1 MiB exactly (20,971,520 bytes). The loop writes whole chunks,
    // so a payload size that is no multiple of 1 MiB would come out too long.
    for (qint64 at = 0; at < kPayloadSize; at += chunk.size()) {
        // Repeatable content that differs from piece to piece: times 131 alone repeats every 256
        // bytes and would make all 16 KiB pieces equal, and the quotient shifts the pattern every
        // 977 bytes. Byte 1 is 131, byte 977 is (127987 + 1) & 0xFF = 244.
        for (qsizetype i = 0; i < chunk.size(); ++i) chunk[i] = char(((at + i) * 131 + (at + i) / 977) & 0xFF);
        f.write(chunk);
    }
    // Flushes the buffered tail before another process reads the file.
    f.close();
    QProcess maker;
    maker.start(create, {"-o", s.dir.filePath("seed.torrent"), "-s", QString::number(kPieceSize / 1024),
                         dataDir + "/payload.bin"});
    ASSERT_TRUE(maker.waitForFinished(60000));
    ASSERT_EQ(maker.exitCode(), 0) << maker.readAllStandardError().toStdString();
    s.readTorrent(s.dir.filePath("seed.torrent"));
}

void startTransmission(Seeder &s) {
    if (transmissionDaemon().isEmpty()) {
        s.skip = QStringLiteral("transmission-daemon");
        return;
    }
    QDir root(s.dir.path());
    makeTorrent(s, root.filePath("data"));
    // makeTorrent can stop in two ways, a missing tool or a failed assertion, and neither ends
    // this function by itself.
    if (!s.skip.isEmpty() || testing::Test::HasFatalFailure()) return;
    s.port = freePort();
    s.rpcPort = freePort();
    // The full qualification is needed: an unqualified call would find just the one-argument
    // function of this anonymous namespace. The RPC port given here is the one transmissionRemote
    // asks later.
    ASSERT_TRUE(zorbel::test::startTransmission(s.process, root.path(), s.dir.filePath("seed.torrent"), root.filePath("data"), s.port,
                                  {.utp = false, .rpcPort = s.rpcPort}));
}

// Unlike the other two, this seeder gets payload and torrent from its script, which writes
// seed.torrent into the folder and prints a READY line.
void startLibtorrent(Seeder &s) {
    // Distribution packages install the module for the system interpreter; a python3 found through
    // PATH may be another one.
    const QString python = QStringLiteral("/usr/bin/python3");
    QProcess probe;
    probe.start(python, {"-c", "import libtorrent"});
    // A missing interpreter, a crash and a failed import (exit code 1) all lead to the skip.
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        s.skip = QStringLiteral("python3-libtorrent");
        return;
    }
    s.port = freePort();
    s.process.start(python, {peersFolder() + "/libtorrent_seed.py", s.dir.path(), QString::number(kPayloadSize),
                             QString::number(kPieceSize), QString::number(s.port)});
    // Watching for the exit too lets a script that dies early fail at once instead of after 60
    // seconds.
    ASSERT_TRUE(waitUntil([&]() { return s.process.canReadLine() || s.process.state() == QProcess::NotRunning; },
                          std::chrono::seconds(60)));
    const QByteArray line = s.process.readLine().trimmed();
    ASSERT_TRUE(line.startsWith("READY ")) << line.toStdString() << s.process.readAllStandardError().toStdString();
    // Only after READY, since the script is what makes the torrent file.
    s.readTorrent(s.dir.filePath("seed.torrent"));
}

void startAria2(Seeder &s) {
    const QString aria2 = QStandardPaths::findExecutable("aria2c");
    if (aria2.isEmpty()) {
        s.skip = QStringLiteral("aria2c");
        return;
    }
    makeTorrent(s, s.dir.filePath("data"));
    if (!s.skip.isEmpty() || testing::Test::HasFatalFailure()) return;
    s.port = freePort();
    // Seeds the payload makeTorrent left in --dir. DHT, local discovery and peer exchange are off,
    // so the client does not make itself known by those ways; a seed ratio of 0.0 means seeding
    // without end, and the unverified option spares the hash check.
    s.process.start(aria2, {"--no-conf", "--quiet", "--enable-dht=false", "--enable-dht6=false",
                            "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--interface=127.0.0.1",
                            "--listen-port=" + QString::number(s.port), "--seed-ratio=0.0",
                            "--bt-seed-unverified=true", "--check-integrity=false", "--file-allocation=none",
                            "--dir=" + s.dir.filePath("data"), s.dir.filePath("seed.torrent")});
    // This proves only that the process launched. Whether it listens is found out by waitForOffer.
    ASSERT_TRUE(s.process.waitForStarted(10000));
}

// Waits until the seeder takes connections and offers the dictionary (a client may still be
// loading or checking its torrent, and the fetch tries each address once).
bool waitForOffer(const Seeder &s, std::chrono::seconds limit) {
    // The limit is checked between rounds, so the last round may run over it by its 5 second wait
    // and the pause.
    const qint64 end = QDateTime::currentMSecsSinceEpoch() + std::chrono::milliseconds(limit).count();
    while (QDateTime::currentMSecsSinceEpoch() < end) {
        auto peer = Peer::create("127.0.0.1", s.port, s.infoHash, MetadataFetcher::genPeerId(), 0);
        // The flags are shared because the callbacks and the coroutine can outlive this round of
        // the loop.
        auto offered = std::make_shared<bool>(false);
        auto closed = std::make_shared<bool>(false);
        // An extension handshake without a metadata size is no offer yet, and the next round asks
        // again.
        peer->onExtHandshake = [offered](Peer *p) { *offered = p->metadataSize() > 0; };
        peer->onClose = [closed](Peer *) { *closed = true; };
        // The lambda captures nothing and takes parameters: those are kept in the coroutine frame,
        // while captures would die with the temporary lambda at the first suspension. A refused
        // connection sets the closed flag and so ends the wait early.
        [](std::shared_ptr<Peer> p, std::shared_ptr<bool> c) -> QCoro::Task<void> {
            try {
                auto connecting = p->connect();
                co_await std::move(connecting);
            } catch (...) {
                *c = true;
            }
        }(peer, closed);
        waitUntil([&]() { return *offered || *closed; }, std::chrono::seconds(5));
        // Closed before returning too, so that the probe does not stay connected beside the real
        // fetch.
        peer->close();
        if (*offered) return true;
        spin(std::chrono::milliseconds(300));
    }
    return false;
}

// done is separate from result because a fetch can finish without a dictionary.
struct FetchState {
    bool done = false;
    std::optional<QByteArray> result;
};

// What transmission-remote says about the seeder's torrent (-i) or its peers (-ip).
QString transmissionRemote(const Seeder &s, const QString &what) {
    QProcess remote;
    remote.start(QStandardPaths::findExecutable("transmission-remote"),
                 {QStringLiteral("127.0.0.1:%1").arg(s.rpcPort), "-t", "all", what});
    remote.waitForFinished(10000);
    return QString::fromUtf8(remote.readAllStandardOutput());
}

// Transmission takes one connection per address at a time, and a closed one lingers in its peer list
// for a moment, so that a new connection from 127.0.0.1 meanwhile is dropped: a transmission seed
// counts as ready once it has the whole torrent and no peer; the others once they offer the dictionary
// to a probe.
bool waitUntilReady(const Seeder &s) {
    if (!s.rpcPort) return waitForOffer(s, std::chrono::seconds(30));
    if (QStandardPaths::findExecutable("transmission-remote").isEmpty()) return false;
    return waitUntil(
        [&]() {
            if (!transmissionRemote(s, "-i").contains("Percent Done: 100%")) return false;
            // The peer list has a header line and then a line for each peer, so one line means no
            // peer and two mean one. Trimming drops the final newline, which would add an empty
            // entry.
            return transmissionRemote(s, "-ip").trimmed().split(QLatin1Char('\n')).size() == 1;
        },
        std::chrono::seconds(30));
}

// Runs the fetch to its end on the test's event loop. An empty tracker list leaves the DHT as the
// way to find the seeder.
std::optional<QByteArray> fetch(const QByteArray &infoHash, const QStringList &trackers) {
    MetadataFetcher fetcher(infoHash, trackers);
    auto state = std::make_shared<FetchState>();
    [](MetadataFetcher *f, std::shared_ptr<FetchState> s) -> QCoro::Task<void> {
        auto fetching = f->fetch();
        s->result = co_await std::move(fetching);
        s->done = true;
    }(&fetcher, state);
    // EXPECT, because ASSERT needs a void function. After a timeout the result is still empty and
    // the caller's ASSERT_TRUE ends the test.
    EXPECT_TRUE(waitUntil([&]() { return state->done; }, std::chrono::seconds(30)))
        << "tried: " << fetcher.triedAddresses().join(", ").toStdString() << "; size " << fetcher.metadataSize();
    return state->result;
}

// Debian's opentracker serving the one whitelisted torrent, with the seeder announced to it.
struct Opentracker {
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;
    QString skip;
    ~Opentracker() { stopProgram(process); }

    void start(const Seeder &s) {
        const QString binary = QStandardPaths::findExecutable("opentracker");
        if (binary.isEmpty()) {
            skip = QStringLiteral("opentracker");
            return;
        }
        {
            // The inner scope closes the file, so the line is on disk before the tracker starts.
            QFile list(dir.filePath("whitelist"));
            ASSERT_TRUE(list.open(QIODevice::WriteOnly));
            list.write(s.infoHash.toHex() + "\n");
        }
        // It changes root into the folder and reads the list as an unprivileged user.
        QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ReadOther | QFile::ExeOther |
                                              QFile::ReadGroup | QFile::ExeGroup);
        QFile::setPermissions(dir.filePath("whitelist"), QFile::permissions(dir.filePath("whitelist")) | QFile::ReadOther);
        port = freePort();
        // The list is named relative to the folder that becomes the root. TCP and UDP use the same
        // port number.
        process.start(binary, {"-i", "127.0.0.1", "-p", QString::number(port), "-P", QString::number(port), "-d",
                               dir.path(), "-w", "whitelist"});
        ASSERT_TRUE(process.waitForStarted(5000));
        // Announce the seeder until the tracker gives it back (it may still be starting).
        const QString url = this->url();
        const QString seeder = QStringLiteral("127.0.0.1:%1").arg(s.port);
        // Up to 100 rounds. Refused connections fail quickly, so a tracker that does not come up
        // costs little more than the 50 ms pauses, about 5 seconds.
        for (int i = 0; i < 100; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            if (socket.waitForConnected(200)) {
                socket.write("GET /announce?info_hash=" + TrackerTestAccess::pct(s.infoHash).toLatin1() +
                             "&peer_id=-XX0001-seederpeer12&port=" + QByteArray::number(s.port) +
                             "&uploaded=0&downloaded=0&left=0&compact=1&event=started HTTP/1.0\r\n\r\n");
                while (socket.waitForReadyRead(1000)) {
                }
                // Asks back through our own Tracker code, the way a client would, since sending
                // the announce does not prove that the tracker stored it.
                if (runSync(Tracker::announce(s.infoHash, 0, MetadataFetcher::genPeerId(), url)).contains(seeder)) return;
            }
            spin(std::chrono::milliseconds(50));
        }
        FAIL() << "opentracker does not know the seeder";
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/announce").arg(port); }
};

// A DHT node that stores the seeder's address for its info hash.
struct DhtNode {
    QProcess process;
    quint16 port = 0;
    QString skip;
    // The routers are a process-wide setting, so they are cleared for later tests, which would
    // otherwise bootstrap from a stopped node.
    ~DhtNode() {
        stopProgram(process);
        DhtSettings::setBootstrapRouters({});
    }
    void start(const Seeder &s) {
        const QString node = QStandardPaths::findExecutable("node");
        if (node.isEmpty() || !QFile::exists(peersFolder() + "/node_modules/bittorrent-dht")) {
            skip = QStringLiteral("node and its bittorrent-dht package");
            return;
        }
        // The script is named relative to this folder.
        process.setWorkingDirectory(peersFolder());
        process.start(node, {"dht_node.mjs", QString::fromLatin1(s.infoHash.toHex()) + ":" + QString::number(s.port)});
        ASSERT_TRUE(waitUntil([&]() { return process.canReadLine() || process.state() == QProcess::NotRunning; },
                              std::chrono::seconds(20)));
        const QByteArray line = process.readLine().trimmed();
        ASSERT_TRUE(line.startsWith("READY ")) << line.toStdString() << process.readAllStandardError().toStdString();
        // The node reports its own port: "READY 40123" gives 40123 after the six characters of
        // "READY ".
        port = quint16(line.mid(6).toUInt());
        DhtSettings::setBootstrapRouters({{"127.0.0.1", port}});
    }
};

// Each route has its own block, so the tracker is stopped before the DHT route begins and cannot
// help it. A missing tracker or node leaves out just its own route.
void fetchBothWays(Seeder &s) {
    ASSERT_TRUE(waitUntilReady(s)) << s.process.readAllStandardError().toStdString();
    {
        SCOPED_TRACE("through opentracker");
        Opentracker tracker;
        tracker.start(s);
        if (!tracker.skip.isEmpty()) {
            if (!reportMissingPeer(tracker.skip)) std::cout << "skipped: " << missingPeerText(tracker.skip) << "\n";
        } else {
            ASSERT_FALSE(testing::Test::HasFatalFailure());
            ASSERT_TRUE(waitUntilReady(s));
            const auto result = fetch(s.infoHash, {tracker.url()});
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, s.info);
        }
    }
    {
        SCOPED_TRACE("through the DHT node alone");
        DhtNode node;
        node.start(s);
        if (!node.skip.isEmpty()) {
            if (!reportMissingPeer(node.skip)) std::cout << "skipped: " << missingPeerText(node.skip) << "\n";
        } else {
            ASSERT_FALSE(testing::Test::HasFatalFailure());
            // The fetch through the tracker may have left a connection that transmission still
            // lists, and a new one would be dropped meanwhile.
            ASSERT_TRUE(waitUntilReady(s));
            const auto result = fetch(s.infoHash, {});
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, s.info);
        }
    }
}

} // namespace

TEST(MetadataInterop, Transmission) {
    Seeder s;
    startTransmission(s);
    if (!s.skip.isEmpty()) ZORBEL_MISSING_PEER(s.skip);
    // The start function's assertions return only to here, so a half-started seeder is stopped at
    // this point.
    ASSERT_FALSE(HasFatalFailure());
    fetchBothWays(s);
}

// rpcPort stays 0 here and in the aria2 test, so readiness is judged by a probe connection.
TEST(MetadataInterop, Libtorrent) {
    Seeder s;
    startLibtorrent(s);
    if (!s.skip.isEmpty()) ZORBEL_MISSING_PEER(s.skip);
    ASSERT_FALSE(HasFatalFailure());
    fetchBothWays(s);
}

TEST(MetadataInterop, Aria2) {
    Seeder s;
    startAria2(s);
    if (!s.skip.isEmpty()) ZORBEL_MISSING_PEER(s.skip);
    ASSERT_FALSE(HasFatalFailure());
    fetchBothWays(s);
}
