#include "services/torrent/peer.h"

#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include "core/async.h"
#include "core/clock.h"
#include "services/torrent/bencode.h"

#include <limits>

namespace zorbel {

namespace {

// Our message id for ut_metadata, announced in the extension handshake.
constexpr quint8 kOurUtMetadataId = 2;

enum MessageId : quint8 {
    choke = 0,
    unchoke = 1,
    have = 4,
    bitfield = 5,
    piece = 7,
    extended = 20,
};

QByteArray be32(quint32 v) {
    QByteArray b(4, '\0');
    qToBigEndian<quint32>(v, b.data());
    return b;
}

quint32 readBe32(QByteArrayView b, qsizetype at) { return qFromBigEndian<quint32>(b.data() + at); }

class TcpTransport final : public PeerTransport {
public:
    static constexpr qint64 kReadBuffer = 256 * 1024;

    explicit TcpTransport(QTcpSocket *socket) : _socket(socket) {
        _connections[0] = QObject::connect(_socket, &QTcpSocket::readyRead, [this]() {
            const QByteArray bytes = _socket->readAll();
            if (!bytes.isEmpty()) _received.add(bytes);
        });
        _connections[1] = QObject::connect(_socket, &QTcpSocket::disconnected, [this]() { _received.close(); });
        _connections[2] = QObject::connect(_socket, &QAbstractSocket::errorOccurred, [this](QAbstractSocket::SocketError) {
            _received.addError(SocketError(_socket->errorString()));
        });
        // Requests are small and latency-bound; a failure to switch Nagle off is harmless.
        _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // A fast peer with many requests of ours may have megabytes on their way: Qt takes at most
        // this much from the system at a time, so the rest waits in the system's buffer (and the
        // peer's window) instead of our memory.
        _socket->setReadBufferSize(kReadBuffer);
        // Bytes that arrived with the connection (before these handlers) are not lost.
        if (_socket->bytesAvailable() > 0) _received.add(_socket->readAll());
    }
    ~TcpTransport() override { destroy(); }

    Stream<QByteArray> stream() override { return _received.stream(); }
    bool add(const QByteArray &bytes) override {
        if (!_socket || _socket->state() != QAbstractSocket::ConnectedState) return false;
        return _socket->write(bytes) == bytes.size();
    }
    void destroy() override {
        if (!_socket) return;
        for (auto &c : _connections) QObject::disconnect(c);
        _socket->abort();
        // Deleted from the event loop: this may run inside one of the socket's own signals.
        _socket->deleteLater();
        _socket = nullptr;
        _received.close();
    }
    bool isUtp() const override { return false; }

private:
    QTcpSocket *_socket;
    QMetaObject::Connection _connections[3];
    StreamController<QByteArray> _received;
};

class UtpTransport final : public PeerTransport {
public:
    explicit UtpTransport(std::shared_ptr<UtpConnection> connection) : _connection(std::move(connection)) {}
    ~UtpTransport() override { destroy(); }

    Stream<QByteArray> stream() override { return _connection->stream(); }
    bool add(const QByteArray &bytes) override {
        if (_connection->isClosed()) return false;
        _connection->add(bytes);
        return true;
    }
    void destroy() override { _connection->close(); }
    bool isUtp() const override { return true; }

private:
    std::shared_ptr<UtpConnection> _connection;
};

QCoro::Task<std::shared_ptr<PeerTransport>> connectTcp(QString host, quint16 port) {
    auto *socket = new QTcpSocket();
    Promise<void> done;
    ClockTimer limit;
    limit.setSingleShot(true);
    QMetaObject::Connection c[3];
    c[0] = QObject::connect(socket, &QTcpSocket::connected, [done]() mutable { done.resolve(); });
    c[1] = QObject::connect(socket, &QAbstractSocket::errorOccurred, [done, socket](QAbstractSocket::SocketError) mutable {
        done.reject(std::make_exception_ptr(SocketError(socket->errorString())));
    });
    // Linux gives up on an unanswered connect only after about two minutes, holding the slot.
    c[2] = QObject::connect(&limit, &ClockTimer::timeout, [done]() mutable {
        done.reject(std::make_exception_ptr(SocketError(QStringLiteral("Connection timed out"))));
    });
    limit.start(Peer::kTcpConnectLimit);
    socket->connectToHost(host, port);
    std::exception_ptr failure;
    try {
        co_await done;
    } catch (...) {
        failure = std::current_exception();
    }
    limit.stop();
    for (auto &k : c) QObject::disconnect(k);
    if (failure) {
        socket->abort();
        socket->deleteLater();
        std::rethrow_exception(failure);
    }
    co_return std::make_shared<TcpTransport>(socket);
}

QCoro::Task<std::shared_ptr<PeerTransport>> connectUtp(UtpMultiplexer *mux, QString host, quint16 port) {
    auto connecting = mux->connect(host, port);
    auto connection = co_await std::move(connecting);
    co_return std::make_shared<UtpTransport>(connection);
}

} // namespace

struct TransportRace {
    Promise<std::shared_ptr<PeerTransport>> result;
    int pending = 0;
    bool won = false;
    // The uTP attempt waits for its head start (or a TCP failure); it starts at most once.
    std::function<void()> startUtp;
    bool utpStarted = false;
    std::unique_ptr<QObject> timers = std::make_unique<QObject>();
    // The loser's connection when it opened too, held until the winner has carried the peer's
    // handshake (settled), so that it can take over when the peer drops the winner.
    std::shared_ptr<PeerTransport> spare;
    bool settled = false;
};

namespace {

QCoro::Task<void> runAttempt(QCoro::Task<std::shared_ptr<PeerTransport>> attempt, std::shared_ptr<TransportRace> race) {
    std::shared_ptr<PeerTransport> transport;
    try {
        transport = co_await std::move(attempt);
    } catch (...) {
        // A failure counts only when the other attempt can no longer win; a TCP attempt that fails
        // before uTP's head start is over lets uTP go at once.
        if (--race->pending == 0 && !race->won) race->result.reject(std::current_exception());
        else if (!race->won && race->startUtp) race->startUtp();
        co_return;
    }
    if (race->won) {
        if (race->settled || race->spare) transport->destroy();
        else race->spare = transport;
        co_return;
    }
    race->won = true;
    race->result.resolve(transport);
}

} // namespace

QByteArray peerHandshake(const InfoHash &infoHash, const QByteArray &peerId) {
    QByteArray h;
    h.reserve(Peer::kHandshakeSize);
    h.append(char(19));
    h.append("BitTorrent protocol");
    QByteArray reserved(8, '\0');
    reserved[5] = char(0x10);
    h.append(reserved);
    h.append(infoHash.bytes().leftJustified(InfoHash::kSize, '\0'));
    h.append(peerId.left(20).leftJustified(20, '\0'));
    return h;
}

const QByteArray &Peer::extensionHandshake() {
    static const QByteArray bytes = QByteArrayLiteral("d1:md11:ut_metadatai2eee");
    return bytes;
}

std::shared_ptr<Peer> Peer::create(QString host, quint16 port, InfoHash infoHash, QByteArray peerId, int pieceCount,
                                   UtpMultiplexer *utp) {
    return std::shared_ptr<Peer>(
        new Peer(std::move(host), port, std::move(infoHash), std::move(peerId), pieceCount, utp));
}

Peer::Peer(QString host, quint16 port, InfoHash infoHash, QByteArray peerId, int pieceCount, UtpMultiplexer *utp)
    : _host(std::move(host)), _port(port), _infoHash(std::move(infoHash)), _peerId(std::move(peerId)),
      _pieceCount(std::max(0, pieceCount)), _utp(utp), _hasPiece(size_t(std::max(0, pieceCount)), false) {
    // The longest message: a bitfield of this torrent, or an extended message with a metadata
    // piece and its dictionary, or a 16 KiB block; nothing longer is read.
    const quint32 bitfield = 1u + quint32((qint64(_pieceCount) + 7) / 8);
    _messageBound = std::max(kMinMessageBound, bitfield);
}

Peer::~Peer() {
    settleRace();
    _subscription.cancel();
    if (_transport) _transport->destroy();
}

QString Peer::address() const { return _host + QLatin1Char(':') + QString::number(_port); }

QCoro::Task<std::shared_ptr<PeerTransport>> Peer::openTransport() {
    auto race = std::make_shared<TransportRace>();
    _race = race;
    const bool withUtp = _utp && _utp->isOpen();
    _raced = withUtp;
    race->pending = withUtp ? 2 : 1;
    auto result = race->result;
    if (withUtp) {
        // Where TCP answers at once, one connection is enough: a peer that sees two from one
        // address may turn both away. uTP goes when TCP has not connected within its head start.
        std::weak_ptr<TransportRace> weakRace = race;
        QPointer<UtpMultiplexer> utp = _utp;
        race->startUtp = [weakRace, utp, host = _host, port = _port]() {
            auto r = weakRace.lock();
            if (!r || r->utpStarted) return;
            r->utpStarted = true;
            if (utp && utp->isOpen()) {
                runAttempt(connectUtp(utp.data(), host, port), r);
                return;
            }
            if (--r->pending == 0 && !r->won)
                r->result.reject(std::make_exception_ptr(SocketError(QStringLiteral("utp: multiplexer not started"))));
        };
        singleShot(kUtpHeadStart, race->timers.get(), [weakRace]() {
            if (auto r = weakRace.lock(); r && !r->won && r->startUtp) r->startUtp();
        });
    }
    runAttempt(connectTcp(_host, _port), race);
    auto transport = co_await result;
    co_return transport;
}

QCoro::Task<void> Peer::connect() {
    auto self = shared_from_this();
    auto opening = openTransport();
    std::shared_ptr<PeerTransport> transport = co_await std::move(opening);
    if (_closed) {
        transport->destroy();
        throw SocketError(QStringLiteral("peer closed during connect"));
    }
    _transport = transport;
    _isUtp = transport->isUtp();
    listen();
    send(peerHandshake(_infoHash, _peerId));
}

void Peer::listen() {
    _subscription = _transport->stream();
    std::weak_ptr<Peer> weak = weak_from_this();
    PeerTransport *from = _transport.get();
    _subscription.listen(
        [weak](const QByteArray &chunk) {
            if (auto p = weak.lock()) p->receive(chunk);
        },
        [weak, from](std::exception_ptr) {
            if (auto p = weak.lock()) p->transportLost(from);
        },
        [weak, from]() {
            if (auto p = weak.lock()) p->transportLost(from);
        });
}

// A race is decided by the first transport to open, but a peer may still drop that one before its
// handshake: transmission-daemon, for one, closes a second incoming connection from an address
// while the first is in its handshake, and that may be the one that won here. The other transport
// then gets its turn (the loser's connection when it opened too, as the peer may have kept that
// one and would turn a new one away), so the address is not lost for a connection turned away.
void Peer::transportLost(PeerTransport *from) {
    // A transport reports its error and then its end: only the first news of the current one counts.
    if (_closed || !from || from != _transport.get()) return;
    if (_handshakeDone || !_raced || _fellBack) {
        close();
        return;
    }
    _fellBack = true;
    if (auto spare = _race ? std::exchange(_race->spare, nullptr) : nullptr) {
        _subscription.cancel();
        if (auto t = std::exchange(_transport, nullptr)) t->destroy();
        _buffer.clear();
        _race->settled = true;
        _transport = spare;
        _isUtp = spare->isUtp();
        listen();
        send(peerHandshake(_infoHash, _peerId));
        return;
    }
    fallBack();
}

void Peer::settleRace() {
    if (!_race) return;
    _race->settled = true;
    if (auto spare = std::exchange(_race->spare, nullptr)) spare->destroy();
}

QCoro::Task<void> Peer::fallBack() {
    auto self = shared_from_this();
    _subscription.cancel();
    if (auto t = std::exchange(_transport, nullptr)) t->destroy();
    _buffer.clear();
    const bool toUtp = !_isUtp;
    if (toUtp && !(_utp && _utp->isOpen())) {
        close();
        co_return;
    }
    std::shared_ptr<PeerTransport> transport;
    try {
        auto opening = toUtp ? connectUtp(_utp.data(), _host, _port) : connectTcp(_host, _port);
        transport = co_await std::move(opening);
    } catch (...) {
        close();
        co_return;
    }
    if (_closed) {
        transport->destroy();
        co_return;
    }
    _transport = transport;
    _isUtp = transport->isUtp();
    listen();
    send(peerHandshake(_infoHash, _peerId));
}

void Peer::close() {
    if (_closed) return;
    _closed = true;
    auto keep = shared_from_this();
    settleRace();
    _subscription.cancel();
    if (auto t = std::exchange(_transport, nullptr)) t->destroy();
    if (onClose) onClose(this);
}

bool Peer::send(const QByteArray &bytes) {
    if (!_transport) return true;
    if (_transport->add(bytes)) return true;
    transportLost(_transport.get());
    return false;
}

void Peer::sendExtended(quint8 id, const QByteArray &data) {
    QByteArray m = be32(quint32(data.size() + 2));
    m.append(char(extended));
    m.append(char(id));
    m.append(data);
    send(m);
}

void Peer::sendRequest(quint32 pieceIndex, quint32 offset, quint32 length) {
    QByteArray m = be32(13);
    m.append(char(6));
    m.append(be32(pieceIndex));
    m.append(be32(offset));
    m.append(be32(length));
    // Asked again after a cancel: the answer that comes is this request's.
    _cancelled.erase((quint64(pieceIndex) << 32) | offset);
    ++_inflight;
    send(m);
}

void Peer::sendCancel(quint32 pieceIndex, quint32 offset, quint32 length) {
    QByteArray m = be32(13);
    m.append(char(8));
    m.append(be32(pieceIndex));
    m.append(be32(offset));
    m.append(be32(length));
    if (_cancelled.size() >= kMaxCancelled) _cancelled.clear();
    if (_cancelled.insert((quint64(pieceIndex) << 32) | offset).second && _inflight > 0) --_inflight;
    send(m);
}

void Peer::deliverBlock(quint32 index, quint32 offset, const QByteArray &block) {
    // The answer to a cancelled request was taken off the count when it was cancelled.
    _lateAnswer = _cancelled.erase((quint64(index) << 32) | offset) > 0;
    if (!_lateAnswer && _inflight > 0) --_inflight;
    if (onBlock) onBlock(this, index, offset, block);
    _lateAnswer = false;
}

void Peer::sendExtendedHandshake() { sendExtended(0, extensionHandshake()); }

void Peer::requestMetadataPiece(qint64 pieceNumber) {
    BValue request;
    request.set("msg_type", BValue(0));
    request.set("piece", BValue(pieceNumber));
    sendExtended(quint8(_utMetadataId), Bencode::encode(request));
}

void Peer::receive(const QByteArray &chunk) {
    if (_closed) return;
    auto keep = shared_from_this();
    _buffer.append(chunk);
    qsizetype pos = 0;
    if (!_handshakeDone) {
        if (_buffer.size() < kHandshakeSize) return;
        if (quint8(_buffer[0]) != 19 || QByteArrayView(_buffer).sliced(28, 20) != QByteArrayView(_infoHash.bytes())) {
            close();
            return;
        }
        _supportsExtensions = (quint8(_buffer[25]) & 0x10) != 0;
        _handshakeDone = true;
        settleRace();
        if (!_interestedSent) {
            _interestedSent = true;
            send(QByteArray("\x00\x00\x00\x01\x02", 5));
        }
        if (_closed) return;
        if (_supportsExtensions) sendExtendedHandshake();
        if (_closed) return;
        pos = kHandshakeSize;
    }
    while (_buffer.size() - pos >= 4) {
        const quint32 length = readBe32(_buffer, pos);
        if (length == 0) {
            pos += 4;
            continue;
        }
        if (length > _messageBound) {
            close();
            return;
        }
        if (_buffer.size() - pos - 4 < qsizetype(length)) {
            // A piece message still arriving.
            if (_buffer.size() - pos > 4 && quint8(_buffer[pos + 4]) == piece) _pieceBytesAt = Clock::monotonicMs();
            break;
        }
        const quint8 id = quint8(_buffer[pos + 4]);
        if (id == piece && length >= 9) {
            // A block is copied once, straight out of the buffer.
            const quint32 index = readBe32(_buffer, pos + 5);
            const quint32 offset = readBe32(_buffer, pos + 9);
            const QByteArray block = _buffer.mid(pos + 13, qsizetype(length) - 9);
            pos += 4 + qsizetype(length);
            _pieceBytesAt = Clock::monotonicMs();
            deliverBlock(index, offset, block);
            if (_closed) return;
            continue;
        }
        // The payload is copied: a callback may send, close or let go of this peer.
        const QByteArray payload = _buffer.mid(pos + 5, qsizetype(length) - 1);
        pos += 4 + qsizetype(length);
        handleMessage(id, payload);
        if (_closed) return;
    }
    _buffer.remove(0, pos);
}

void Peer::handleMessage(quint8 id, QByteArrayView payload) {
    const qsizetype n = payload.size();
    switch (id) {
    case choke:
        if (_peerChoking) return;
        _peerChoking = true;
        _inflight = 0;
        _cancelled.clear();
        if (onChoke) onChoke(this);
        return;
    case unchoke:
        if (!_peerChoking) return;
        _peerChoking = false;
        if (onUnchoke) onUnchoke(this);
        return;
    case have:
        if (n >= 4) {
            const quint32 index = readBe32(payload, 0);
            if (index < quint32(_pieceCount)) _hasPiece[index] = true;
        }
        if (onHave) onHave(this);
        return;
    case bitfield: {
        const qsizetype bytes = std::min(n, qsizetype((qint64(_pieceCount) + 7) / 8));
        for (qsizetype i = 0; i < bytes; ++i) {
            const quint8 b = quint8(payload[i]);
            if (!b) continue;
            for (int j = 0; j < 8; ++j) {
                const qint64 index = i * 8 + j;
                if ((b & (0x80 >> j)) && index < _pieceCount) _hasPiece[size_t(index)] = true;
            }
        }
        if (onHave) onHave(this);
        return;
    }
    case piece: {
        if (n < 8) return;
        const quint32 index = readBe32(payload, 0);
        const quint32 offset = readBe32(payload, 4);
        const QByteArray block = payload.sliced(8).toByteArray();
        deliverBlock(index, offset, block);
        return;
    }
    case extended:
        if (n > 1) handleExtended(quint8(payload[0]), payload.sliced(1));
        return;
    default:
        return;
    }
}

void Peer::handleExtended(quint8 id, QByteArrayView data) {
    if (id == 0) {
        try {
            const BValue v = Bencode::decode(data);
            if (v.isDict()) {
                const BValue *m = v.find("m");
                if (m && m->isDict()) {
                    const BValue *ut = m->find("ut_metadata");
                    // The id goes back into one byte of our requests: other values are not ids.
                    if (ut && ut->isInteger() && ut->integer() >= 0 && ut->integer() <= 255)
                        _utMetadataId = ut->integer();
                }
                const BValue *size = v.find("metadata_size");
                if (size && size->isInteger()) _metadataSize = size->integer();
                // BEP 10: how many outstanding requests the peer takes before it drops some.
                const BValue *reqq = v.find("reqq");
                if (reqq && reqq->isInteger() && reqq->integer() > 0)
                    _maxRequests = int(std::min<qint64>(reqq->integer(), std::numeric_limits<int>::max()));
            }
        } catch (const FormatError &) {
        }
        if (onExtHandshake) onExtHandshake(this);
        return;
    }
    if (id != kOurUtMetadataId) return;
    try {
        const auto [v, end] = Bencode::decodePrefix(data);
        if (!v.isDict()) return;
        const BValue *type = v.find("msg_type");
        const BValue *number = v.find("piece");
        if (!type || !type->isInteger() || type->integer() != 1 || !number || !number->isInteger()) return;
        const qint64 pieceNumber = number->integer();
        const QByteArray bytes = end < data.size() ? data.sliced(end).toByteArray() : QByteArray();
        if (onMetadataPiece) onMetadataPiece(this, pieceNumber, bytes);
    } catch (const FormatError &) {
    }
}

} // namespace zorbel
