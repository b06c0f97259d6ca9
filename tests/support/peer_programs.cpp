/*
 * Finds the external programs that tests need, decides whether a missing one counts as a failure,
 * and starts, links and stops peers. The CI decision is made in missingPeersFail() alone, so the
 * message and the reported failure agree. A UdpRelay forwards only while its thread's event loop
 * runs, because its work hangs on the readyRead signals of its two sockets.
 */
#include "support/peer_programs.h"

#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QStandardPaths>
#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorbel::test {

bool missingPeersFail() {
    // Blanks and case do not matter: " False " and "0" count as no CI, while "1" or "true" make a
    // missing peer a failure.
    const QByteArray ci = qgetenv("CI").trimmed().toLower();
    return !ci.isEmpty() && ci != "false" && ci != "0";
}

QString findPeerProgram(const QString &name) {
    const QString onPath = QStandardPaths::findExecutable(name);
    if (!onPath.isEmpty()) return onPath;
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

QStringList missingPeerPrograms(const QStringList &names) {
    QStringList missing;
    for (const QString &name : names)
        if (findPeerProgram(name).isEmpty()) missing.append(name);
    return missing;
}

std::string missingPeerText(const QString &what) {
    std::string text = "not installed: " + what.toStdString() + " (scripts/setup.sh installs the test peers)";
    if (missingPeersFail()) text += "; CI is set, so a missing test peer fails the test";
    return text;
}

bool reportMissingPeer(const QString &what) {
    if (missingPeersFail()) ADD_FAILURE() << missingPeerText(what);
    return false;
}

quint16 freePort() {
    // The system picks a TCP port and the same number is then tried for UDP; if that is taken,
    // another round starts. Both sockets close on return, so the number is not reserved for the
    // caller. 0 means that no round succeeded.
    for (int i = 0; i < 20; ++i) {
        QTcpServer tcp;
        if (!tcp.listen(QHostAddress::LocalHost, 0)) continue;
        QUdpSocket udp;
        if (udp.bind(QHostAddress::LocalHost, tcp.serverPort())) return tcp.serverPort();
    }
    return 0;
}

UdpRelay::UdpRelay(quint16 target, int dropEvery) : _target(target), _dropEvery(dropEvery) {
    // The front's port number is held for TCP too, bound and never listening: a client that tries
    // TCP there is refused, and no other program (another test's seed of the same torrent, say) can
    // listen on it meanwhile and answer in the peer's place.
    for (int attempt = 0; attempt < 100; ++attempt) {
        _front.bind(QHostAddress::LocalHost, 0);
        // Close-on-exec keeps programs started by the test from inheriting the socket, which would
        // hold the number beyond the relay's life.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(_front.localPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            _tcpHold = fd;
            break;
        }
        if (fd >= 0) ::close(fd);
        // Gives the UDP number back, so that the next round can bind a new one.
        _front.close();
    }
    // The peer sees this socket's port as the sender and answers to it, which keeps the two
    // directions apart.
    _back.bind(QHostAddress::LocalHost, 0);
    QObject::connect(&_front, &QUdpSocket::readyRead, [this]() {
        // Drained to the end, because readyRead is not emitted again while datagrams are left
        // unread.
        while (_front.hasPendingDatagrams()) {
            const QNetworkDatagram d = _front.receiveDatagram();
            // Answers go to whichever client sent last, so a relay serves one client at a time.
            _client = d.senderAddress();
            _clientPort = d.senderPort();
            if (!drop()) _back.writeDatagram(d.data(), QHostAddress::LocalHost, _target);
        }
    });
    QObject::connect(&_back, &QUdpSocket::readyRead, [this]() {
        while (_back.hasPendingDatagrams()) {
            const QNetworkDatagram d = _back.receiveDatagram();
            // Until a client has sent something there is nowhere to send an answer; such datagrams
            // are discarded without being counted by drop().
            if (_clientPort && !drop()) _front.writeDatagram(d.data(), _client, _clientPort);
        }
    });
}

UdpRelay::~UdpRelay() {
    if (_tcpHold >= 0) ::close(_tcpHold);
}

bool UdpRelay::drop() {
    // Both directions share one count. With _dropEvery at 3, datagrams 1 and 2 pass and 3 is
    // dropped, then 6, 9 and so on; with 1 every datagram is dropped.
    if (_dropEvery <= 0 || ++_count % _dropEvery != 0) return false;
    ++_dropped;
    return true;
}

QString transmissionDaemon() { return findPeerProgram(QStringLiteral("transmission-daemon")); }

bool startTransmission(QProcess &process, const QString &root, const QString &torrent, const QString &dataDir,
                       quint16 port, TransmissionSeed options) {
    const QString daemon = transmissionDaemon();
    // Port 0 is what freePort() gives on failure, so its result can be passed on unchecked.
    if (daemon.isEmpty() || port == 0) return false;
    QDir dir(root);
    if (!dir.mkpath(QStringLiteral("config")) || !dir.mkpath(QStringLiteral("watch"))) return false;
    QFile settings(dir.filePath(QStringLiteral("config/settings.json")));
    if (!settings.open(QIODevice::WriteOnly)) return false;
    const QString rpc = options.rpcPort == 0
                            ? QStringLiteral(R"("rpc-enabled": false)")
                            : QStringLiteral(R"("rpc-enabled": true, "rpc-bind-address": "127.0.0.1", "rpc-port": %1,
  "rpc-whitelist": "127.0.0.1", "rpc-authentication-required": false)")
                                  .arg(options.rpcPort);
    // The port fills %1 first, then one call fills the other four together, so a percent sign in a
    // path is not taken for a placeholder. The RPC part is inserted as ready JSON members.
    settings.write(QStringLiteral(R"({
  "bind-address-ipv4": "127.0.0.1", "bind-address-ipv6": "::1", "peer-port": %1,
  "peer-port-random-on-start": false, "dht-enabled": false, "lpd-enabled": false, "pex-enabled": false,
  "port-forwarding-enabled": false, "utp-enabled": %2, "encryption": 0, %3,
  "blocklist-enabled": false, "download-dir": "%4", "watch-dir-enabled": true, "watch-dir": "%5",
  "message-level": 1
})")
                       .arg(port)
                       .arg(options.utp ? QStringLiteral("true") : QStringLiteral("false"), rpc, dataDir,
                            dir.filePath(QStringLiteral("watch")))
                       .toUtf8());
    settings.close();
    // QFile::copy() does not overwrite, so a root that already holds this torrent makes the start
    // fail; each seed needs a fresh folder.
    if (!QFile::copy(torrent, dir.filePath(QStringLiteral("watch/seed.torrent")))) return false;
    // Kept in the foreground by -f, so that the QProcess stands for the daemon itself and
    // stopProgram() can end it.
    process.start(daemon, {QStringLiteral("-f"), QStringLiteral("-g"), dir.filePath(QStringLiteral("config"))});
    return process.waitForStarted(10000);
}

void stopProgram(QProcess &process) {
    if (process.state() == QProcess::NotRunning) return;
    process.closeWriteChannel();
    process.terminate();
    if (!process.waitForFinished(3000)) process.kill();
    // Collects a killed program; when it had already ended, this returns at once.
    process.waitForFinished(1000);
}

} // namespace zorbel::test
