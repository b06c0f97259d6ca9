/*
 * Runs one peer lookup over a single UDP socket. start puts the routers into the table, runs a
 * first round and arms the timer. Rounds send queries; replies go through onReadyRead to
 * _onDatagram, which reports peers and adds new nodes for later rounds. _nodes and _order must
 * hold the same keys, while _asked keeps a key even after its node has left the table. The owner
 * may stop or destroy the object during a wait or in the callback, so both are checked afterwards.
 */
#include "services/torrent/dht.h"

#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QUdpSocket>

#include <algorithm>
#include <vector>

#include "core/async.h"
#include "core/clock.h"
#include "services/torrent/bencode.h"
#include "services/torrent/host_lookup.h"

namespace zorbel {

namespace {

QList<DhtRouter> defaultRouters() {
    return {{QStringLiteral("router.bittorrent.com"), 6881},
            {QStringLiteral("router.utorrent.com"), 6881},
            {QStringLiteral("dht.transmissionbt.com"), 6881},
            {QStringLiteral("dht.libtorrent.org"), 25401}};
}

// The routers of this run: the environment variable ZORBEL_DHT_ROUTERS ("host:port" items joined
// by commas; set and empty for none) when it is set, else the defaults.
QList<DhtRouter> startRouters() {
    if (!qEnvironmentVariableIsSet("ZORBEL_DHT_ROUTERS")) return defaultRouters();
    QList<DhtRouter> list;
    for (const QString &item : qEnvironmentVariable("ZORBEL_DHT_ROUTERS").split(u',', Qt::SkipEmptyParts)) {
        // Items without a colon, with nothing before it or with a port outside 1 to 65535 are
        // skipped: "a:6881,b:0,c" leaves only a.
        const qsizetype colon = item.lastIndexOf(u':');
        bool ok = false;
        const uint port = colon > 0 ? item.mid(colon + 1).toUInt(&ok) : 0;
        if (ok && port > 0 && port < 65536) list.append(DhtRouter{item.left(colon).trimmed(), quint16(port)});
    }
    return list;
}

QList<DhtRouter> &routers() {
    static QList<DhtRouter> value = startRouters();
    return value;
}


// An IPv4 address of 4 bytes and a big-endian port of 2.
std::pair<QHostAddress, quint16> compactAddress(const char *p) {
    const auto *b = reinterpret_cast<const uchar *>(p);
    const quint32 ip = (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | b[3];
    return {QHostAddress(ip), quint16((b[4] << 8) | b[5])};
}

} // namespace

QList<DhtRouter> DhtSettings::bootstrapRouters() { return routers(); }
void DhtSettings::setBootstrapRouters(QList<DhtRouter> list) { routers() = std::move(list); }
void DhtSettings::reset() { routers() = defaultRouters(); }

Dht::Dht(InfoHash infoHash, PeersCallback onPeers) : _infoHash(std::move(infoHash)), _onPeers(std::move(onPeers)) {
    _id.resize(20);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(_id.data()),
                                         reinterpret_cast<quint32 *>(_id.data() + 20));
    connect(&_roundTimer, &ClockTimer::timeout, this, &Dht::_round);
}

Dht::~Dht() { stop(); }

QString Dht::keyOf(const QHostAddress &address, quint16 port) {
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    return (v4 ? QHostAddress(ip).toString() : address.toString()) + QLatin1Char(':') + QString::number(port);
}

quint16 Dht::localPort() const { return _socket ? _socket->localPort() : 0; }

QCoro::Task<void> Dht::start() {
    if (_stopped || _socket) co_return;
    auto *socket = new QUdpSocket();
    if (!socket->bind(QHostAddress::AnyIPv4, 0)) {
        delete socket;
        co_return;
    }
    _socket = socket;
    connect(socket, &QUdpSocket::readyRead, this, &Dht::onReadyRead);
    // The object may be destroyed during a co_await below, so self is tested before _stopped or
    // another member is read.
    QPointer<Dht> self(this);
    const QList<DhtRouter> list = DhtSettings::bootstrapRouters();
    for (const DhtRouter &router : list) {
        auto looking = lookUpHost(router.host, Dht::kLookupLimit);
        const QList<QHostAddress> addresses = co_await std::move(looking);
        if (!self || _stopped) co_return;
        if (router.port == 0) continue;
        for (const QHostAddress &a : addresses) {
            if (a.protocol() != QAbstractSocket::IPv4Protocol) continue;
            const QString key = keyOf(a, router.port);
            if (_nodes.contains(key)) continue;
            _nodes.insert(key, Node{a, router.port, std::nullopt});
            _order << key;
        }
    }
    _round();
    if (!_stopped) _roundTimer.start(kRoundInterval);
}

void Dht::stop() {
    _stopped = true;
    _roundTimer.stop();
    // The member is cleared first, so onReadyRead's loop ends and a second stop finds nothing to
    // close.
    if (QUdpSocket *socket = std::exchange(_socket, nullptr)) {
        // Possibly called from inside the socket's own signal: it goes from the event loop.
        socket->disconnect(this);
        socket->close();
        socket->deleteLater();
    }
}

// Distance is the XOR of id and info hash, and the first differing byte decides. With hash byte
// 0x50, id byte 0x52 gives 0x02 and 0x40 gives 0x10, so 0x52 is closer. Routers have no id and
// sort last; two of them count as equal, as the sort requires.
bool Dht::closer(const Node &a, const Node &b) const {
    if (!a.id) return false;
    if (!b.id) return true;
    for (int i = 0; i < 20; ++i) {
        const quint8 x = quint8(a.id->at(i)) ^ quint8(_infoHash.bytes().at(i));
        const quint8 y = quint8(b.id->at(i)) ^ quint8(_infoHash.bytes().at(i));
        if (x != y) return x < y;
    }
    return false;
}

QStringList Dht::sortedKeys() const {
    std::vector<std::pair<const QString *, const Node *>> entries;
    entries.reserve(size_t(_order.size()));
    // Dereferenced without a check, so each key in _order must be in _nodes. Neither container
    // changes while the pointers are used.
    for (const QString &key : _order) entries.emplace_back(&key, &*_nodes.constFind(key));
    std::stable_sort(entries.begin(), entries.end(),
                     [this](const auto &a, const auto &b) { return closer(*a.second, *b.second); });
    QStringList keys;
    keys.reserve(qsizetype(entries.size()));
    for (const auto &e : entries) keys << *e.first;
    return keys;
}

QStringList Dht::nodeKeys() const { return sortedKeys(); }

void Dht::_round() {
    if (_stopped || !_socket) return;
    ++_rounds;
    const qint64 now = Clock::monotonicMs();
    // Stands before the early return below, so holders are also asked in rounds that send nothing
    // else.
    if (!_holders.isEmpty() && now - _holdersAskedAt >= kAskHoldersEvery.count()) {
        // What they list now is news again: a peer that was gone may be back.
        _holdersAskedAt = now;
        _seenPeers.clear();
        for (const QString &key : _holderOrder) sendGetPeers(key, _holders[key]);
    }
    // Rounds 1 to 8 pass, then only 9, 12, 15 and so on: one every 12 seconds.
    if (_rounds > kFastRounds && _rounds % 3 != 0) return;
    QStringList keys = sortedKeys();
    int sent = 0;
    for (const QString &key : keys) {
        if (sent == kQueriesPerRound) break;
        if (_asked.contains(key)) continue;
        _asked.insert(key);
        sendGetPeers(key, _nodes[key]);
        ++sent;
    }
    // Drops the farthest nodes, those without an id first, and then brings _order back in step.
    // Replies add nodes without checking the limit, so the table can be longer between cuts.
    if (keys.size() > kTableLimit) {
        for (qsizetype i = kTableLimit; i < keys.size(); ++i) _nodes.remove(keys[i]);
        _order.removeIf([this](const QString &key) { return !_nodes.contains(key); });
    }
}

// The order of the set calls does not matter: encode writes the keys as a, q, t, y.
QByteArray Dht::_getPeersQuery(QByteArrayView transactionId, QByteArrayView id, QByteArrayView infoHash) {
    BValue args;
    args.set("id", id.toByteArray());
    args.set("info_hash", infoHash.toByteArray());
    BValue query;
    query.set("t", transactionId.toByteArray());
    query.set("y", "q");
    query.set("q", "get_peers");
    query.set("a", std::move(args));
    return Bencode::encode(query);
}

void Dht::sendGetPeers(const QString &key, const Node &node) {
    const quint16 t = quint16(QRandomGenerator::global()->bounded(65536));
    QByteArray transactionId(2, '\0');
    transactionId[0] = char(t >> 8);
    transactionId[1] = char(t & 0xff);
    _awaitReply(key, transactionId);
    _socket->writeDatagram(_getPeersQuery(transactionId, _id, _infoHash.bytes()), node.address, node.port);
}

void Dht::_awaitReply(const QString &key, QByteArray transactionId) {
    // A round sends at most 16 queries, eight to holders and eight to new nodes, so 64 entries
    // cover at least four rounds.
    _pending.push_back(Pending{key, std::move(transactionId)});
    while (_pending.size() > size_t(kPendingLimit)) _pending.pop_front();
}

void Dht::onReadyRead() {
    QPointer<Dht> self(this);
    // Checked before each datagram, since the callback run for the last one may have destroyed or
    // stopped this object.
    while (self && _socket && _socket->hasPendingDatagrams()) {
        const QNetworkDatagram d = _socket->receiveDatagram(65536);
        if (!d.isValid()) continue;
        // Must live through the call below, because the decoded message points into it.
        const QByteArray data = d.data();
        _onDatagram(data, d.senderAddress(), quint16(d.senderPort()));
    }
}

void Dht::_onDatagram(QByteArrayView data, const QHostAddress &from, quint16 port) {
    if (_stopped) return;
    BValue message;
    try {
        message = Bencode::decode(data);
    } catch (const FormatError &) {
        return;
    }
    if (!message.isDict()) return;
    const BValue *t = message.find("t");
    if (!t || !t->isBytes()) return;
    const QString key = keyOf(from, port);
    const auto pending = std::find_if(_pending.begin(), _pending.end(), [&](const Pending &p) {
        return p.key == key && QByteArrayView(p.transactionId) == t->bytes();
    });
    if (pending == _pending.end()) return;
    // Removed before the kind of message is checked, so an error reply uses up the id too, and a
    // repeated datagram finds no match.
    _pending.erase(pending);
    const BValue *y = message.find("y");
    const BValue *r = message.find("r");
    if (!y || !y->isBytes() || y->bytes() != QByteArrayView("r") || !r || !r->isDict()) return;

    if (const BValue *values = r->find("values"); values && values->isList()) {
        QStringList found;
        int taken = 0;
        for (const BValue &v : values->list()) {
            if (taken++ == kMaxValuesPerReply) break;
            if (!v.isBytes() || v.bytes().size() < 6) continue;
            const auto [address, peerPort] = compactAddress(v.bytes().data());
            if (peerPort == 0) continue;
            const QString peer = address.toString() + QLatin1Char(':') + QString::number(peerPort);
            if (_seenPeers.contains(peer)) continue;
            _seenPeers.insert(peer);
            found << peer;
        }
        // A list of values is enough, even if none of its peers was new.
        if (!_holders.contains(key) && _holders.size() < kQueriesPerRound && _nodes.contains(key)) {
            if (_holders.isEmpty()) _holdersAskedAt = Clock::monotonicMs();
            _holders.insert(key, _nodes[key]);
            _holderOrder << key;
        }
        if (!found.isEmpty() && _onPeers) {
            QPointer<Dht> self(this);
            _onPeers(found);
            if (!self) return;
        }
    }
    if (_stopped) return;
    if (const BValue *nodes = r->find("nodes"); nodes && nodes->isBytes()) {
        const QByteArrayView bytes = nodes->bytes();
        // A record is 20 bytes of id, 4 of address and 2 of port. Of 60 bytes, records at 0 and 26
        // are read and the last 8 ignored.
        for (qsizetype at = 0; at + 26 <= bytes.size(); at += 26) {
            const auto [address, nodePort] = compactAddress(bytes.data() + at + 20);
            if (nodePort == 0) continue;
            const QString nodeKey = keyOf(address, nodePort);
            // _asked also keeps out nodes that were queried and later cut from the table.
            if (_asked.contains(nodeKey) || _nodes.contains(nodeKey)) continue;
            // The id is copied because the node outlives the datagram.
            _nodes.insert(nodeKey, Node{address, nodePort, bytes.sliced(at, 20).toByteArray()});
            _order << nodeKey;
        }
    }
}

} // namespace zorbel
