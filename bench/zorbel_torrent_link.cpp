// zorbel_torrent_link [--delay MS] [--loss PERCENT] [--no-tcp] FRONT:BACK [FRONT:BACK ...]
//
// A slow, lossy link in user space for the torrent bench, where tc netem is not at hand: for each
// pair it listens on 127.0.0.1:FRONT (TCP, unless --no-tcp, and UDP) and forwards to 127.0.0.1:BACK,
// holding every chunk or datagram MS milliseconds in each direction (a round trip of twice MS) and
// dropping PERCENT of the datagrams in each direction at random. TCP is never dropped (the kernel's
// own TCP runs on either side); a direction holds at most 4 MiB on its way, and reading waits while
// it is full, so a sender meets the link's delay as it would on a real path. Runs until killed.
// See bench/README.md.

#include "bench_common.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>
#include <deque>
#include <memory>

namespace {

QElapsedTimer clock_;
qint64 delayMs = 0;
double lossRate = 0;

// Bytes on their way in one direction, delivered in order when their time has come.
class Line {
public:
    using Deliver = std::function<void(const QByteArray &)>;
    explicit Line(Deliver deliver) : _deliver(std::move(deliver)) {
        _timer.setSingleShot(true);
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this]() { flush(); });
    }
    void push(QByteArray bytes) {
        _bytes += bytes.size();
        _queue.push_back({clock_.elapsed() + delayMs, std::move(bytes)});
        if (!_timer.isActive()) arm();
    }
    qint64 bytes() const { return _bytes; }
    std::function<void()> onDrained;

private:
    void arm() {
        if (_queue.empty()) return;
        _timer.start(int(std::max<qint64>(0, _queue.front().first - clock_.elapsed())));
    }
    void flush() {
        const qint64 now = clock_.elapsed();
        while (!_queue.empty() && _queue.front().first <= now) {
            QByteArray bytes = std::move(_queue.front().second);
            _queue.pop_front();
            _bytes -= bytes.size();
            _deliver(bytes);
        }
        if (onDrained) onDrained();
        arm();
    }

    Deliver _deliver;
    std::deque<std::pair<qint64, QByteArray>> _queue;
    qint64 _bytes = 0;
    QTimer _timer;
};

constexpr qint64 kMaxOnTheWay = 4 * 1024 * 1024;

// One TCP connection through the link.
class TcpPipe {
public:
    TcpPipe(QTcpSocket *client, quint16 back) : _client(client) {
        _server = new QTcpSocket();
        _client->setReadBufferSize(256 * 1024);
        _server->setReadBufferSize(256 * 1024);
        _up = std::make_unique<Line>([this](const QByteArray &b) { _server->write(b); });
        _down = std::make_unique<Line>([this](const QByteArray &b) { _client->write(b); });
        _up->onDrained = [this]() { pump(_client, *_up); };
        _down->onDrained = [this]() { pump(_server, *_down); };
        QObject::connect(_client, &QTcpSocket::readyRead, [this]() { pump(_client, *_up); });
        QObject::connect(_server, &QTcpSocket::readyRead, [this]() { pump(_server, *_down); });
        QObject::connect(_client, &QTcpSocket::disconnected, [this]() { close(); });
        QObject::connect(_server, &QTcpSocket::disconnected, [this]() { close(); });
        QObject::connect(_server, &QAbstractSocket::errorOccurred, [this](QAbstractSocket::SocketError) { close(); });
        _server->connectToHost(QHostAddress::LocalHost, back);
        _server->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        _client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }

private:
    static void pump(QTcpSocket *from, Line &line) {
        while (line.bytes() < kMaxOnTheWay && from->bytesAvailable() > 0) line.push(from->read(64 * 1024));
    }
    void close() {
        if (_closed) return;
        _closed = true;
        // What is on its way still arrives, then both ends close.
        QTimer::singleShot(int(delayMs) + 50, [this]() {
            _client->disconnectFromHost();
            _server->disconnectFromHost();
            _client->deleteLater();
            _server->deleteLater();
            delete this;
        });
    }

    QTcpSocket *_client;
    QTcpSocket *_server;
    std::unique_ptr<Line> _up, _down;
    bool _closed = false;
};

bool lost() { return lossRate > 0 && QRandomGenerator::global()->generateDouble() < lossRate; }

// The UDP side of one pair: one socket towards BACK per client address, so answers find their way.
class UdpPipe {
public:
    UdpPipe(quint16 front, quint16 back) : _back(back) {
        if (!_front.bind(QHostAddress::LocalHost, front)) std::fprintf(stderr, "link: cannot bind udp %u\n", front);
        _front.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 * 1024 * 1024);
        _front.setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4 * 1024 * 1024);
        QObject::connect(&_front, &QUdpSocket::readyRead, [this]() {
            while (_front.hasPendingDatagrams()) {
                const QNetworkDatagram d = _front.receiveDatagram();
                if (lost()) continue;
                client(d.senderAddress(), quint16(d.senderPort())).up->push(d.data());
            }
        });
    }

private:
    struct Client {
        std::unique_ptr<QUdpSocket> socket;
        std::unique_ptr<Line> up, down;
    };
    Client &client(const QHostAddress &address, quint16 port) {
        const QString key = address.toString() + QLatin1Char(':') + QString::number(port);
        auto it = _clients.find(key);
        if (it != _clients.end()) return **it;
        auto c = std::make_shared<Client>();
        c->socket = std::make_unique<QUdpSocket>();
        c->socket->bind(QHostAddress::LocalHost, 0);
        c->socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 * 1024 * 1024);
        QUdpSocket *socket = c->socket.get();
        const quint16 back = _back;
        c->up = std::make_unique<Line>([socket, back](const QByteArray &b) { socket->writeDatagram(b, QHostAddress::LocalHost, back); });
        c->down = std::make_unique<Line>([this, address, port](const QByteArray &b) { _front.writeDatagram(b, address, port); });
        Line *down = c->down.get();
        QObject::connect(socket, &QUdpSocket::readyRead, [socket, down]() {
            while (socket->hasPendingDatagrams()) {
                const QNetworkDatagram d = socket->receiveDatagram();
                if (!lost()) down->push(d.data());
            }
        });
        _clients.insert(key, c);
        return *c;
    }

    quint16 _back;
    QUdpSocket _front;
    QHash<QString, std::shared_ptr<Client>> _clients;
};

} // namespace

int main(int argc, char **argv) {
    constexpr const char *kUsage = "zorbel_torrent_link [--delay MS] [--loss PERCENT] [--no-tcp] FRONT:BACK...";
    if (zorbel::bench::askedForHelp(argc, argv)) return zorbel::bench::printHelp(kUsage);
    QCoreApplication app(argc, argv);
    zorbel::bench::useSystemLanguage();
    clock_.start();
    QStringList args = app.arguments().mid(1);
    bool tcp = true;
    QList<std::pair<quint16, quint16>> pairs;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("--delay") && i + 1 < args.size()) delayMs = args[++i].toLongLong();
        else if (a == QLatin1String("--loss") && i + 1 < args.size()) lossRate = args[++i].toDouble() / 100.0;
        else if (a == QLatin1String("--no-tcp")) tcp = false;
        else if (a.contains(QLatin1Char(':'))) pairs.append({quint16(a.section(':', 0, 0).toUInt()), quint16(a.section(':', 1).toUInt())});
        else {
            std::fprintf(stderr, "usage: %s\n", kUsage);
            return 2;
        }
    }
    if (pairs.isEmpty()) return 2;
    std::vector<std::unique_ptr<QTcpServer>> servers;
    std::vector<std::unique_ptr<UdpPipe>> udp;
    for (const auto &[front, back] : pairs) {
        udp.push_back(std::make_unique<UdpPipe>(front, back));
        if (!tcp) continue;
        auto server = std::make_unique<QTcpServer>();
        if (!server->listen(QHostAddress::LocalHost, front)) {
            std::fprintf(stderr, "link: cannot listen on %u\n", front);
            return 1;
        }
        QTcpServer *s = server.get();
        const quint16 to = back;
        QObject::connect(s, &QTcpServer::newConnection, [s, to]() {
            while (QTcpSocket *c = s->nextPendingConnection()) new TcpPipe(c, to);
        });
        servers.push_back(std::move(server));
    }
    std::printf("READY\n");
    std::fflush(stdout);
    return app.exec();
}
