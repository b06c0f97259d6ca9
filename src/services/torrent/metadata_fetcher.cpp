/*
 * Assembles a torrent's info dictionary from pieces that many peers send. Addresses from tracker
 * announces and the DHT gather in one list without duplicates, and connections are opened from it
 * when addresses arrive, when a peer closes and on each tick. A peer's extension handshake sets up
 * the buffer if there is none and triggers the piece requests; the last missing piece triggers the
 * hash check. Success, the time limit and destruction all end in finish, which resolves the
 * promise that fetch awaits.
 */
#include "services/torrent/metadata_fetcher.h"

#include <QPointer>
#include <QRandomGenerator>

#include <algorithm>

#include "core/clock.h"
#include "services/torrent/dht.h"
#include "services/torrent/peer.h"
#include "services/torrent/sha1.h"
#include "services/torrent/tracker.h"

namespace zorbel {

QCoro::Task<void> MetadataFetcher::_announceInto(QPointer<MetadataFetcher> self, InfoHash infoHash, QByteArray peerId,
                                                 QString url) {
    auto announcing = Tracker::announce(infoHash, 0, peerId, url);
    const QStringList peers = co_await std::move(announcing);
    if (self && !self->isDone()) self->_addPeers(peers);
}

QByteArray MetadataFetcher::genPeerId() {
    QByteArray id(kPeerIdPrefix);
    QByteArray random(12, '\0');
    // The range holds three 32-bit words, so 12 random bytes follow the 8-character prefix and
    // make the 20 bytes of a peer id.
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(random.data()),
                                         reinterpret_cast<quint32 *>(random.data() + 12));
    return id + random;
}

MetadataFetcher::MetadataFetcher(InfoHash infoHash, QStringList trackers)
    : _infoHash(std::move(infoHash)), _trackers(std::move(trackers)), _peerId(genPeerId()) {
    connect(&_tick, &ClockTimer::timeout, this, &MetadataFetcher::_connectMore);
}

MetadataFetcher::~MetadataFetcher() { finish(std::nullopt); }

QCoro::Task<std::optional<QByteArray>> MetadataFetcher::fetch() {
    // A copy in the coroutine that shares its outcome with the member, so the await does not
    // depend on the fetcher still existing.
    auto result = _result;
    if (_started || _done) co_return std::nullopt;
    _started = true;
    QPointer<MetadataFetcher> self(this);
    for (const QString &url : _trackers) detach(_announceInto(self, _infoHash, _peerId, url), QStringLiteral("metadata announce"));
    _dht = std::make_unique<Dht>(_infoHash, [self](const QStringList &peers) {
        if (self) self->_addPeers(peers);
    });
    detach(_dht->start(), QStringLiteral("metadata DHT"));
    _tick.start(kTick);
    singleShot(kLimit, this, [self]() {
        if (self) self->finish(std::nullopt);
    });
    co_return co_await result;
}

void MetadataFetcher::_addPeers(const QStringList &addresses) {
    if (_done) return;
    for (const QString &a : addresses) {
        if (_knownSet.contains(a)) continue;
        _knownSet.insert(a);
        _known << a;
    }
    _connectMore();
}

void MetadataFetcher::_connectMore() {
    if (_done) return;
    const QStringList known = _known;
    for (const QString &address : known) {
        if (_done || connectionCount() >= kMaxConnections) return;
        if (_tried.contains(address) || _connecting.contains(address)) continue;
        connectTo(address);
    }
}

void MetadataFetcher::connectTo(const QString &address) {
    // The last colon splits off the port: "::1:6881" gives host "::1" and port 6881.
    const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) return;
    bool ok = false;
    const uint port = address.mid(colon + 1).toUInt(&ok);
    if (!ok || port == 0 || port > 65535) return;
    // Marked before the attempt starts, so neither a failure nor a nested _connectMore dials the
    // address again.
    _tried.insert(address);
    _triedOrder << address;
    _connecting.insert(address);
    auto peer = Peer::create(address.left(colon), quint16(port), _infoHash, _peerId, 0);
    QPointer<MetadataFetcher> self(this);
    peer->onExtHandshake = [self](Peer *p) {
        if (self) self->_onReady(p);
    };
    peer->onMetadataPiece = [self](Peer *p, qint64 piece, const QByteArray &data) {
        if (self) self->_onPiece(p, piece, data);
    };
    peer->onClose = [self, address](Peer *p) {
        if (!self) return;
        self->_connecting.remove(address);
        self->peerClosed(p);
    };
    // The lambda captures nothing: its parameters are copied into the coroutine, while captures
    // would die with the temporary lambda at the first suspension.
    [](QPointer<MetadataFetcher> owner, std::shared_ptr<Peer> p, QString key) -> QCoro::Task<void> {
        bool connected = true;
        try {
            auto connecting = p->connect();
            co_await std::move(connecting);
        } catch (...) {
            connected = false;
        }
        if (owner) owner->peerConnected(key, p, connected);
        else p->close();
    }(self, peer, address);
}

void MetadataFetcher::peerConnected(const QString &address, const std::shared_ptr<Peer> &peer, bool ok) {
    _connecting.remove(address);
    // A peer can close while it sends its handshake; its onClose has then already run, so storing
    // it would hold a slot for good.
    if (!ok || _done || peer->isClosed()) {
        peer->close();
        return;
    }
    _peers.push_back(peer);
}

void MetadataFetcher::peerClosed(Peer *peer) {
    // The peer keeps itself alive until its close returns.
    _peers.erase(std::remove_if(_peers.begin(), _peers.end(), [peer](const auto &p) { return p.get() == peer; }),
                 _peers.end());
    if (!_done) _connectMore();
}

void MetadataFetcher::_onReady(Peer *peer) {
    if (_done) return;
    const qint64 size = peer->metadataSize();
    if (peer->utMetadataId() <= 0 || size <= 0 || size > kMaxMetadataSize) return;
    if (_metadataSize == 0) {
        _metadataSize = size;
        _buffer = QByteArray(qsizetype(size), '\0');
        // Rounds up: 40000 bytes need 3 pieces, the last starting at 32768 and holding 7232.
        _received.assign(size_t((size + kPieceSize - 1) / kPieceSize), false);
    }
    for (size_t i = 0; i < _received.size(); ++i) {
        if (!_received[i]) peer->requestMetadataPiece(qint64(i));
    }
}

void MetadataFetcher::_onPiece(Peer *, qint64 piece, const QByteArray &data) {
    // Pieces are asked of several peers, so repeats are normal and the first copy stays. The range
    // is checked before the index is used.
    if (_done || _metadataSize == 0 || piece < 0 || piece >= qint64(_received.size()) || _received[size_t(piece)])
        return;
    const qint64 start = piece * kPieceSize;
    if (start >= _metadataSize) return;
    const qint64 n = std::min<qint64>(data.size(), _metadataSize - start);
    std::copy_n(data.constData(), n, _buffer.data() + start);
    _received[size_t(piece)] = true;
    if (!std::all_of(_received.begin(), _received.end(), [](bool b) { return b; })) return;
    if (InfoHash::ofInfo(_buffer) == _infoHash) {
        finish(QByteArray(_buffer));
        return;
    }
    // Size 0 makes late pieces ignored until another extension handshake sets up a new buffer.
    _metadataSize = 0;
    _buffer.clear();
    _received.clear();
}

void MetadataFetcher::finish(std::optional<QByteArray> result) {
    if (_done) return;
    // Set before the peers close, so that their onClose callbacks open no new connections.
    _done = true;
    _tick.stop();
    if (_dht) _dht->stop();
    // Iterates a copy because each close can reach peerClosed, which erases from _peers.
    const auto peers = _peers;
    for (const auto &p : peers) p->close();
    _peers.clear();
    // Completing may resume an owner that destroys this fetcher: nothing after it.
    auto outcome = _result;
    outcome.resolve(std::move(result));
}

} // namespace zorbel
