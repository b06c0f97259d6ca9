#pragma once

// A local swarm on 127.0.0.1 for the end-to-end torrent tests: a random payload, its v1 .torrent
// (made by libtorrent), Debian's opentracker serving it from a whitelist, and real clients seeding
// it (libtorrent, transmission-daemon, aria2c), each with DHT, LPD, PEX, UPnP and NAT-PMP off. A
// client that is not installed makes `skip` say so (ZORBEL_MISSING_PEER(skip) then ends the test).

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <memory>
#include <vector>

#include "services/torrent/torrent_meta.h"
#include "services/torrent/tracker.h"
#include "support/event_loop.h"
#include "support/peer_programs.h"

namespace zorbel::test {

inline QString python() { return QStringLiteral("/usr/bin/python3"); }
inline QString peerScript() {
    return qEnvironmentVariable("ZORBEL_SOURCE_DIR") + QStringLiteral("/tests/services/torrent/peers/libtorrent_peer.py");
}

inline QByteArray sha256Of(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
}

class Swarm {
public:
    QTemporaryDir dir;
    QString skip;
    QString torrentPath;
    QString payloadPath;
    TorrentMeta meta;
    quint16 trackerPort = 0;
    QString trackerUrl;

    ~Swarm() {
        for (auto &p : _processes) stopProgram(*p);
    }

    QString seedDir() const { return dir.filePath(QStringLiteral("seed")); }

    // Writes SIZE random bytes as seed/payload.bin and its .torrent, announcing to a local
    // opentracker (started here) when `withTracker`.
    bool make(qint64 size, int pieceSize, bool withTracker) {
        if (!QFile::exists(python()) || run(python(), {"-c", "import libtorrent"}) != 0) {
            skip = QStringLiteral("python3-libtorrent");
            return false;
        }
        const QString tracker = QStandardPaths::findExecutable(QStringLiteral("opentracker"));
        if (withTracker && tracker.isEmpty()) {
            skip = QStringLiteral("opentracker");
            return false;
        }
        QDir(dir.path()).mkpath(QStringLiteral("seed"));
        payloadPath = dir.filePath(QStringLiteral("seed/payload.bin"));
        if (!writeRandom(payloadPath, size)) return false;
        if (withTracker) {
            trackerPort = freePort();
            trackerUrl = QStringLiteral("http://127.0.0.1:%1/announce").arg(trackerPort);
        }
        torrentPath = dir.filePath(QStringLiteral("t.torrent"));
        if (run(python(), {peerScript(), "make", payloadPath, torrentPath, QString::number(pieceSize),
                           withTracker ? trackerUrl : QStringLiteral("-")}) != 0)
            return false;
        meta = TorrentMeta::readFile(torrentPath);
        if (!withTracker) return true;
        // opentracker changes root into the folder and reads its whitelist as an unprivileged user.
        QFile list(dir.filePath(QStringLiteral("whitelist")));
        if (!list.open(QIODevice::WriteOnly)) return false;
        list.write(meta.infoHash.hex().toLatin1() + "\n");
        list.close();
        QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ReadOther | QFile::ExeOther |
                                              QFile::ReadGroup | QFile::ExeGroup);
        QFile::setPermissions(list.fileName(), QFile::permissions(list.fileName()) | QFile::ReadOther);
        auto &p = spawn(tracker, {"-i", "127.0.0.1", "-p", QString::number(trackerPort), "-P", QString::number(trackerPort),
                                  "-d", dir.path(), "-w", "whitelist"});
        return p.waitForStarted(5000);
    }

    // The folder seed/`name` of files of random bytes, `sizes` long, named 0.bin, 1.bin, ..., and a
    // hybrid (v1 and v2) .torrent of it, as libtorrent writes one by default: each file starts a
    // piece, pad files fill the gaps. No tracker.
    bool makeHybridFolder(const QString &name, const QList<qint64> &sizes, int pieceSize) {
        if (!QFile::exists(python()) || run(python(), {"-c", "import libtorrent"}) != 0) {
            skip = QStringLiteral("python3-libtorrent");
            return false;
        }
        payloadPath = dir.filePath(QStringLiteral("seed/") + name);
        if (!QDir().mkpath(payloadPath)) return false;
        for (int i = 0; i < sizes.size(); ++i)
            if (!writeRandom(payloadPath + QStringLiteral("/%1.bin").arg(i), sizes[i])) return false;
        torrentPath = dir.filePath(QStringLiteral("t.torrent"));
        if (run(python(), {peerScript(), "make", payloadPath, torrentPath, QString::number(pieceSize), "-", "hybrid"}) != 0)
            return false;
        meta = TorrentMeta::readFile(torrentPath);
        return true;
    }

    // A libtorrent seed (on `port`, else a free one); its port. `process()` is then its process.
    quint16 seedLibtorrent(qint64 uploadLimit = 0, quint16 port = 0) {
        if (port == 0) port = freePort();
        QStringList args{peerScript(), "seed", torrentPath, seedDir(), QString::number(port)};
        if (uploadLimit > 0) args << QString::number(uploadLimit);
        auto &p = spawn(python(), args);
        if (!waitUntil([&] { return p.canReadLine() || p.state() == QProcess::NotRunning; }, std::chrono::seconds(60)) ||
            !p.readLine().startsWith("READY"))
            return 0;
        return port;
    }

    // With uTP on, transmission-daemon keeps one of our two raced connections (the first it takes
    // in) and closes the other at once, which may be the one that won the race here: the peer then
    // carries on over the other transport.
    quint16 seedTransmission() {
        if (transmissionDaemon().isEmpty()) {
            skip = QStringLiteral("transmission-daemon");
            return 0;
        }
        const quint16 port = freePort();
        _processes.push_back(std::make_unique<QProcess>());
        return startTransmission(*_processes.back(), dir.filePath(QStringLiteral("tr")), torrentPath, seedDir(), port)
                   ? port
                   : 0;
    }

    quint16 seedAria2() {
        const QString aria2 = QStandardPaths::findExecutable(QStringLiteral("aria2c"));
        if (aria2.isEmpty()) {
            skip = QStringLiteral("aria2c");
            return 0;
        }
        const quint16 port = freePort();
        auto &p = spawn(aria2, {"--dir=" + seedDir(), "--check-integrity=true", "--seed-ratio=0.0",
                                "--listen-port=" + QString::number(port), "--enable-dht=false", "--enable-dht6=false",
                                "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--file-allocation=none",
                                "--summary-interval=0", "--console-log-level=warn", "--quiet=true",
                                "--dht-file-path=" + dir.filePath("dht.dat"), torrentPath});
        return p.waitForStarted(10000) ? port : 0;
    }

    // A DHT node on 127.0.0.1 (bittorrent-dht under node, no bootstrap) that stores 127.0.0.1:`port`
    // as a peer of the torrent; its UDP port, or 0 (with `skip` set when node or the package is missing).
    quint16 dhtNodeWithPeer(quint16 port) {
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        const QString folder = qEnvironmentVariable("ZORBEL_SOURCE_DIR") + QStringLiteral("/tests/services/torrent/peers");
        if (node.isEmpty() || !QFile::exists(folder + QStringLiteral("/node_modules/bittorrent-dht"))) {
            skip = QStringLiteral("node and its bittorrent-dht package");
            return 0;
        }
        _processes.push_back(std::make_unique<QProcess>());
        QProcess &p = *_processes.back();
        p.setWorkingDirectory(folder);
        p.start(node, {QStringLiteral("dht_node.mjs"), meta.infoHash.hex() + QLatin1Char(':') + QString::number(port)});
        if (!waitUntil([&] { return p.canReadLine() || p.state() == QProcess::NotRunning; }, std::chrono::seconds(20)))
            return 0;
        const QByteArray line = p.readLine().trimmed();
        return line.startsWith("READY ") ? quint16(line.mid(6).toUInt()) : 0;
    }

    // Waits until the tracker lists `count` seeds besides our own announces (port 6881).
    bool waitForSeeds(int count, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const QByteArray id("-TS0001-swarmwatcher", 20);
        return waitUntil(
            [&] {
                const QStringList found = runSync(Tracker::announce(meta.infoHash, 1, id, trackerUrl));
                int seeds = 0;
                for (const QString &a : found)
                    if (!a.endsWith(QStringLiteral(":6881"))) ++seeds;
                if (seeds >= count) return true;
                spin(std::chrono::milliseconds(200));
                return false;
            },
            limit);
    }

    // libtorrent's check of a finished download in `folder`: its progress in percent.
    QString recheck(const QString &folder) {
        QProcess p;
        p.start(python(), {peerScript(), "check", torrentPath, folder});
        p.waitForFinished(120000);
        return QString::fromLatin1(p.readAllStandardOutput().trimmed());
    }

    // What the peers and the tracker printed so far (for failure messages).
    QString output() {
        QString text;
        for (auto &p : _processes) text += QString::fromLocal8Bit(p->readAllStandardOutput() + p->readAllStandardError());
        return text;
    }

    // The process started last.
    QProcess &process() { return *_processes.back(); }

    QProcess &spawn(const QString &program, const QStringList &args) {
        _processes.push_back(std::make_unique<QProcess>());
        QProcess &p = *_processes.back();
        p.setProcessChannelMode(QProcess::SeparateChannels);
        p.start(program, args);
        return p;
    }

private:
    static bool writeRandom(const QString &path, qint64 size) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return false;
        for (qint64 left = size; left > 0;) {
            const qint64 n = std::min<qint64>(left, 1 << 20);
            QByteArray chunk((n + 3) / 4 * 4, '\0');
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
            chunk.truncate(n);
            if (f.write(chunk) != n) return false;
            left -= n;
        }
        return true;
    }

    static int run(const QString &program, const QStringList &args) {
        QProcess p;
        p.start(program, args);
        if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit) return -1;
        return p.exitCode();
    }

    std::vector<std::unique_ptr<QProcess>> _processes;
};

} // namespace zorbel::test
