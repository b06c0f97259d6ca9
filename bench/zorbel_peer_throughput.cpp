// One peer connection's download rate from a libtorrent seed on 127.0.0.1, over TCP or over uTP.
//
//   zorbel_peer_throughput SEED_SCRIPT FOLDER tcp|utp|utp-only|race [MiB] [QUEUE] [SEED_PORT TARGET_PORT]
//
// Starts SEED_SCRIPT (tests/services/torrent/peers/libtorrent_seed.py, run by /usr/bin/python3)
// with a payload of MiB (default 64) in 1 MiB pieces. For utp the peer is pointed at a socat UDP
// relay to the seed's port, where no TCP listener is, so the race goes to uTP; utp-only points it
// at a seed that takes uTP alone and fails if TCP won all the same (and tcp at one that takes TCP
// alone); race points it at the seed
// itself with uTP on, and the first to connect carries the run (printed). Keeps QUEUE (default 64)
// block requests of 16 KiB open, checks every piece against its SHA-1 and prints
// "transport <t>\nbytes <n>\nseconds <s>\nMBps <r>" from unchoke to the last block, and the CPU
// time (user + system) of this process: "cpu_seconds" from its start to the last block (the seed
// runs in a process of its own; the check of the pieces comes after), "cpu_transfer_seconds" from
// unchoke to the last block, and "cpu_ms_per_mib" of the transfer (and its user and system parts). SEED_PORT and TARGET_PORT put the
// seed on a given port and the peer at another (a link in between, bench/zorbel_torrent_link);
// by default the seed takes a free port and the peer goes straight to it. TARGET_HOST (default
// 127.0.0.1) is the address the peer goes to (with the seed's SEED_HOST: bench/zorbel_tun_link).
//
// PEERS=N in the environment (not with utp) starts N seeds, each with a payload of its own of MiB
// in FOLDER/1 ... FOLDER/N (on SEED_PORT, SEED_PORT+1, ... when given, reached at TARGET_PORT, ...),
// and downloads all of them at once through N peers: over uTP they share one multiplexer and
// its socket, as the peers of a session do. The figures are then of all N together, from the
// first unchoke to the last block of the last peer.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <cstdio>

#include <sys/resource.h>

#include "bench_common.h"

#include "services/torrent/peer.h"
#include "services/torrent/torrent_meta.h"

using namespace zorbel;

namespace {

// User and system time of this process so far, all threads.
struct Cpu {
    double user = 0, system = 0;
    long switches = 0, involuntary = 0; // context switches: waits that slept, and preemptions
    double total() const { return user + system; }
};
Cpu processCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_nvcsw, usage.ru_nivcsw};
}

constexpr qint64 kBlock = 16384;

} // namespace

int main(int argc, char **argv) {
    constexpr const char *kUsage = "zorbel_peer_throughput SEED_SCRIPT FOLDER tcp|utp|utp-only|race [MiB] [QUEUE] [SEED_PORT TARGET_PORT]";
    if (bench::askedForHelp(argc, argv)) return bench::printHelp(kUsage);
    QCoreApplication app(argc, argv);
    bench::useSystemLanguage();
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s\n", kUsage);
        return 2;
    }
    const QStringList args = app.arguments();
    const bool utp = args[3] == QLatin1String("utp");
    const bool race = args[3] == QLatin1String("race");
    const bool utpOnly = args[3] == QLatin1String("utp-only");
    const bool tcp = args[3] == QLatin1String("tcp");
    const qint64 size = (argc > 4 ? args[4].toLongLong() : 64) * 1024 * 1024;
    const int queue = argc > 5 ? args[5].toInt() : 64;
    const int count = std::max(1, qEnvironmentVariableIntValue("PEERS"));
    // The seed's address (the bench's lossy link puts it behind a TUN device); 127.0.0.1 by default.
    const QString targetHost = qEnvironmentVariable("TARGET_HOST", QStringLiteral("127.0.0.1"));
    if (utp && count > 1) {
        std::fprintf(stderr, "failed: PEERS goes with tcp, utp-only or race\n");
        return 2;
    }
    constexpr qint64 kPiece = 1024 * 1024;

    auto freePort = []() {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    };
    const bool linked = argc > 7;

    // One seed and the peer that downloads from it.
    struct One {
        QProcess seed;
        TorrentMeta meta;
        quint16 target = 0;
        std::shared_ptr<Peer> peer;
        qint64 blocks = 0, nextBlock = 0, received = 0;
        std::vector<QByteArray> pieces;
    };
    std::vector<std::unique_ptr<One>> ones;
    for (int k = 0; k < count; ++k) {
        auto one = std::make_unique<One>();
        const QString folder = count == 1 ? args[2] : args[2] + QStringLiteral("/%1").arg(k + 1);
        QDir().mkpath(folder);
        const quint16 port = linked ? quint16(args[6].toUInt() + k) : freePort();
        QStringList seedArgs{args[1], folder, QString::number(size), QString::number(kPiece), QString::number(port)};
        if (utpOnly) seedArgs << QStringLiteral("utp");
        if (tcp) seedArgs << QStringLiteral("tcp");
        one->seed.start(QStringLiteral("/usr/bin/python3"), seedArgs);
        if (!one->seed.waitForStarted(10000)) return 1;
        one->target = linked ? quint16(args[7].toUInt() + k) : port;
        ones.push_back(std::move(one));
    }
    for (int k = 0; k < count; ++k) {
        One &one = *ones[size_t(k)];
        while (!one.seed.canReadLine() && one.seed.state() == QProcess::Running) one.seed.waitForReadyRead(1000);
        if (!one.seed.readLine().startsWith("READY")) {
            std::fprintf(stderr, "failed: seed did not start: %s\n", one.seed.readAllStandardError().constData());
            return 1;
        }
        const QString folder = count == 1 ? args[2] : args[2] + QStringLiteral("/%1").arg(k + 1);
        one.meta = TorrentMeta::readFile(folder + QStringLiteral("/seed.torrent"));
        one.blocks = (one.meta.totalLength + kBlock - 1) / kBlock;
        one.pieces.resize(size_t(one.meta.pieceCount()));
    }
    QProcess relay;
    if (utp) {
        const quint16 port = ones[0]->target;
        ones[0]->target = freePort();
        relay.start(QStringLiteral("socat"), {QStringLiteral("-T"), QStringLiteral("10"),
                                              QStringLiteral("UDP4-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(ones[0]->target),
                                              QStringLiteral("UDP4:127.0.0.1:%1").arg(port)});
        if (!relay.waitForStarted(5000)) {
            std::fprintf(stderr, "failed: socat did not start\n");
            return 1;
        }
        QThread::msleep(200);
    }

    UtpMultiplexer mux;
    mux.start();
    qint64 bytes = 0;
    int done = 0;
    QElapsedTimer timer;
    Cpu cpuAtUnchoke;
    int rc = 0;
    auto finish = [&]() {
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        const Cpu cpu = processCpu();
        int bad = 0, overUtp = 0;
        for (const auto &one : ones) {
            for (int i = 0; i < one->meta.pieceCount(); ++i)
                if (QCryptographicHash::hash(one->pieces[size_t(i)], QCryptographicHash::Sha1) != one->meta.pieceHash(i)) ++bad;
            if (one->peer->isUtp()) ++overUtp;
        }
        const char *transport = overUtp == count ? "utp" : overUtp == 0 ? "tcp" : "mixed";
        std::printf("transport %s\npeers %d\nbytes %lld\nseconds %.3f\nMBps %.1f\nbad_pieces %d\n", transport, count,
                    static_cast<long long>(bytes), seconds, double(bytes) / 1e6 / seconds, bad);
        const double mib = double(bytes) / 1048576.0;
        std::printf("cpu_seconds %.3f\ncpu_transfer_seconds %.3f\ncpu_ms_per_mib %.2f\n"
                    "cpu_user_ms_per_mib %.2f\ncpu_system_ms_per_mib %.2f\n",
                    cpu.total(), cpu.total() - cpuAtUnchoke.total(),
                    (cpu.total() - cpuAtUnchoke.total()) * 1000.0 / mib, (cpu.user - cpuAtUnchoke.user) * 1000.0 / mib,
                    (cpu.system - cpuAtUnchoke.system) * 1000.0 / mib);
        std::printf("voluntary_switches %ld\ninvoluntary_switches %ld\n", cpu.switches - cpuAtUnchoke.switches,
                    cpu.involuntary - cpuAtUnchoke.involuntary);
        if (overUtp > 0)
            std::printf("utp_datagrams_read %lld\nutp_wakeups %lld\nutp_read_calls %lld\nutp_send_calls %lld\n"
                        "utp_datagrams_sent %lld\n",
                        static_cast<long long>(mux.datagramsRead()), static_cast<long long>(mux.wakeups()),
                        static_cast<long long>(mux.readCalls()), static_cast<long long>(mux.sendCalls()),
                        static_cast<long long>(mux.datagramsSent()));
        rc = bad ? 1 : 0;
        QCoreApplication::exit(rc);
    };
    for (auto &owned : ones) {
        One *one = owned.get();
        one->peer = Peer::create(targetHost, one->target, one->meta.infoHash,
                                 QByteArray("-ZB0100-bench0000000"), one->meta.pieceCount(),
                                 (utp || race || utpOnly) ? &mux : nullptr);
        auto requestMore = [one, queue](Peer *p) {
            const TorrentMeta &meta = one->meta;
            while (one->nextBlock < one->blocks && p->inflight() < queue) {
                const qint64 at = one->nextBlock * kBlock;
                p->sendRequest(quint32(at / meta.pieceLength), quint32(at % meta.pieceLength),
                               quint32(std::min(kBlock, meta.totalLength - at)));
                ++one->nextBlock;
            }
        };
        one->peer->onUnchoke = [&, requestMore](Peer *p) {
            if (utpOnly && !p->isUtp()) {
                // The race went to TCP (a TCP listener answered before the uTP handshake was through).
                std::fprintf(stderr, "failed: connected over TCP, not uTP\n");
                QCoreApplication::exit(1);
                return;
            }
            if (!timer.isValid()) {
                timer.start();
                cpuAtUnchoke = processCpu();
            }
            requestMore(p);
        };
        one->peer->onBlock = [&, one, requestMore](Peer *p, quint32 index, quint32 offset, const QByteArray &block) {
            if (index >= one->pieces.size()) return;
            QByteArray &piece = one->pieces[index];
            if (piece.isEmpty()) piece.resize(one->meta.pieceSize(int(index)));
            if (qint64(offset) + block.size() > piece.size()) return;
            std::memcpy(piece.data() + offset, block.constData(), size_t(block.size()));
            bytes += block.size();
            if (++one->received == one->blocks) {
                if (++done == count) finish();
                return;
            }
            requestMore(p);
        };
        one->peer->onClose = [one](Peer *p) {
            std::fprintf(stderr, "failed: peer closed after %lld blocks (%s)\n", static_cast<long long>(one->received),
                         p->isUtp() ? "utp" : "tcp");
            QCoreApplication::exit(1);
        };
        QTimer::singleShot(0, [one]() {
            [](std::shared_ptr<Peer> p) -> QCoro::Task<void> {
                try {
                    auto connecting = p->connect();
                    co_await std::move(connecting);
                } catch (const std::exception &e) {
                    std::fprintf(stderr, "failed: %s\n", e.what());
                    QCoreApplication::exit(1);
                }
            }(one->peer);
        });
    }
    rc = app.exec();
    for (auto &one : ones) {
        one->peer->onClose = nullptr;
        one->peer->close();
    }
    for (auto &one : ones) {
        one->seed.closeWriteChannel();
        one->seed.waitForFinished(5000);
    }
    relay.terminate();
    relay.waitForFinished(2000);
    return rc;
}
