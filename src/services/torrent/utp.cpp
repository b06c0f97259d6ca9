#include "services/torrent/utp.h"

#include <QRandomGenerator>
#include <QtEndian>

#include "core/clock.h"

namespace zorbel {

namespace {

quint16 be16(QByteArrayView b, qsizetype at) { return qFromBigEndian<quint16>(b.data() + at); }
quint32 be32(QByteArrayView b, qsizetype at) { return qFromBigEndian<quint32>(b.data() + at); }

// Sequence number a is at or before b, taken as 16-bit sequence numbers.
bool seqAtOrBefore(quint16 a, quint16 b) { return qint16(quint16(b - a)) >= 0; }

} // namespace

quint32 utpMicroseconds() { return quint32(quint64(Clock::monotonicMs()) * 1000u); }

std::optional<UtpHeader> UtpHeader::parse(QByteArrayView d) {
    if (d.size() < kSize) return std::nullopt;
    UtpHeader h;
    h.type = quint8(d[0]) >> 4;
    h.version = quint8(d[0]) & 0x0F;
    h.extension = quint8(d[1]);
    h.connectionId = be16(d, 2);
    h.timestamp = be32(d, 4);
    h.timestampDiff = be32(d, 8);
    h.window = be32(d, 12);
    h.seq = be16(d, 16);
    h.ack = be16(d, 18);
    // Extensions are a chain of (next kind, length, bytes); each is skipped.
    quint8 kind = h.extension;
    qsizetype pos = kSize;
    while (kind != 0 && d.size() - pos >= 2) {
        kind = quint8(d[pos]);
        pos += 2 + qsizetype(quint8(d[pos + 1]));
    }
    h.payloadOffset = std::min(pos, d.size());
    return h;
}

// ---- UtpConnection ----

UtpConnection::UtpConnection(UtpMultiplexer *multiplexer, QHostAddress address, quint16 port, quint16 recvId)
    : _multiplexer(multiplexer), _address(std::move(address)), _ip(_address.toIPv4Address()), _port(port),
      _recvId(recvId), _sendId(quint16(recvId + 1)) {}

UtpConnection::~UtpConnection() = default;

QByteArray UtpConnection::buildPacket(quint8 type, quint16 connectionId, quint16 seq, QByteArrayView payload,
                                      bool withSack) const {
    QByteArray p(UtpHeader::kSize + (withSack ? 6 : 0), '\0');
    char *b = p.data();
    b[0] = char(type * 16 + 1);
    b[1] = char(withSack ? 1 : 0);
    qToBigEndian<quint16>(connectionId, b + 2);
    qToBigEndian<quint32>(utpMicroseconds(), b + 4);
    qToBigEndian<quint32>(_gotPacket ? quint32(_receivedAt - _theirTimestamp) : 0u, b + 8);
    qToBigEndian<quint32>(kWindow, b + 12);
    qToBigEndian<quint16>(seq, b + 16);
    qToBigEndian<quint16>(_ackNr, b + 18);
    if (withSack) {
        b[20] = 0;
        b[21] = 4;
        quint32 mask = 0;
        for (int i = 0; i < 32; ++i)
            if (_reorder.count(quint16(_ackNr + 2 + i))) mask |= 1u << i;
        // Bit i lives in byte i / 8, counted from the least significant bit of that byte.
        for (int i = 0; i < 4; ++i) b[22 + i] = char((mask >> (8 * i)) & 0xFF);
    }
    p.append(payload.data(), payload.size());
    return p;
}

void UtpConnection::sendPacket(quint8 type, quint16 connectionId, QByteArrayView payload) {
    if (!_multiplexer || !_multiplexer->_socket) return;
    const quint16 seq = _seqNr;
    // Every packet carries the current ack: a DATA packet spares the STATE, unless packets wait
    // ahead of a gap. The selective ack that shows the peer what to resend goes in the STATE: an
    // answer of the reader must not swallow it, or the peer learns of the loss only by its timeout.
    const bool selectiveDue = _ackNow && !_reorder.empty();
    ackSent();
    if (selectiveDue) _ackDue = _ackNow = true;
    QByteArray packet = buildPacket(type, connectionId, seq, payload, false);
    if (type == UtpHeader::data || type == UtpHeader::syn) {
        _seqNr = quint16(_seqNr + 1);
        _outstanding[seq] = Out{type, connectionId, payload.toByteArray(), Clock::monotonicMs(), 0};
    }
    _multiplexer->send(std::move(packet), _ip, _port);
}

void UtpConnection::ackSent() {
    _lastAckMs = Clock::monotonicMs();
    _ackDue = false;
    _ackNow = false;
    _unacked = 0;
}

void UtpConnection::sendState() {
    ackSent();
    if (!_multiplexer || !_multiplexer->_socket) return;
    bool sack = false;
    if (!_reorder.empty()) {
        for (int i = 0; i < 32 && !sack; ++i) sack = _reorder.count(quint16(_ackNr + 2 + i)) != 0;
    }
    _multiplexer->send(buildPacket(UtpHeader::state, _sendId, _seqNr, {}, sack), _ip, _port);
}

void UtpConnection::ackLater(bool now) {
    // Within a batch the ack waits for its end; alone, it goes with the end of this turn.
    _ackDue = true;
    _ackNow = _ackNow || now;
    if (!_inBatch && _multiplexer) _multiplexer->wantFlush(shared_from_this());
}

void UtpConnection::onAckTimer() {
    if (_closed || !_ackDue) return;
    auto keep = shared_from_this();
    sendState();
}

QCoro::Task<void> UtpConnection::handshake(std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    Promise<void> done;
    _handshake = done;
    sendPacket(UtpHeader::syn, _recvId, {});
    _checkTimer = std::make_unique<ClockTimer>();
    _checkTimer->setPrecise(true);
    QObject::connect(_checkTimer.get(), &ClockTimer::timeout, [weak = weak_from_this()]() {
        if (auto c = weak.lock()) c->onCheck();
    });
    _checkTimer->start(kCheckPeriod);
    _handshakeTimer = std::make_unique<ClockTimer>();
    _handshakeTimer->setSingleShot(true);
    QObject::connect(_handshakeTimer.get(), &ClockTimer::timeout, [weak = weak_from_this()]() {
        auto c = weak.lock();
        if (!c || !c->_handshake) return;
        c->_handshake->reject(std::make_exception_ptr(SocketError(QStringLiteral("utp: handshake timeout"))));
        c->teardown();
    });
    _handshakeTimer->start(limit);
    co_await done;
}

void UtpConnection::add(QByteArrayView bytes) {
    if (_closed || bytes.isEmpty()) return;
    _outgoing.append(bytes.data(), bytes.size());
    if (!_inBatch && _multiplexer) _multiplexer->wantFlush(shared_from_this());
}

void UtpConnection::flushSend() {
    if (_outgoing.isEmpty()) return;
    const QByteArray bytes = std::exchange(_outgoing, {});
    for (qsizetype at = 0; at < bytes.size() && !_closed; at += kMaxPayload)
        sendPacket(UtpHeader::data, _sendId, QByteArrayView(bytes).sliced(at, std::min(kMaxPayload, bytes.size() - at)));
}

void UtpConnection::deliver(QByteArrayView bytes) {
    if (bytes.isEmpty()) return;
    if (!_inBatch) {
        _stream.add(bytes.toByteArray());
        return;
    }
    // The batch's bytes are gathered in one buffer that grows at once by what the current read of the
    // socket brought, rather than doubling its way up datagram by datagram; and at least doubles, so
    // a long run of packets taken out of the reorder buffer is copied a few times, not once a packet.
    if (_incoming.capacity() - _incoming.size() < bytes.size()) {
        const qsizetype left = _multiplexer ? _multiplexer->_readBytesLeft : 0;
        _incoming.reserve(_incoming.size() + std::max({bytes.size(), left, _incoming.size()}));
    }
    _incoming.append(bytes.data(), bytes.size());
}

void UtpConnection::deliverBatch(bool now) {
    _inBatch = false;
    if (_closed) return;
    auto keep = shared_from_this();
    // The reader may answer at once (requests): those bytes join what goes out at the flush.
    _inBatch = true;
    if (!_incoming.isEmpty()) {
        if (now) _stream.addNow(std::exchange(_incoming, {}));
        else _stream.add(std::exchange(_incoming, {}));
    }
    _inBatch = false;
}

void UtpConnection::endBatch() {
    auto keep = shared_from_this();
    deliverBatch();
    if (_closed) return;
    flushSend();
    if (_ackDue) {
        // Held only while datagrams come fast (a slow peer's burst is acked at its end).
        const bool fast = _multiplexer && _multiplexer->_fast;
        if (_ackNow || _unacked >= kAckEvery || !fast) {
            sendState();
        } else if (!_ackTimer || !_ackTimer->isActive()) {
            // Started once for the first unacked packet and never moved: the packets after it
            // wait less. A packet of ours meanwhile carries the ack; the timer then finds none due.
            if (!_ackTimer) {
                _ackTimer = std::make_unique<ClockTimer>();
                _ackTimer->setSingleShot(true);
                _ackTimer->setPrecise(true);
                QObject::connect(_ackTimer.get(), &ClockTimer::timeout, [weak = weak_from_this()]() {
                    if (auto c = weak.lock()) c->onAckTimer();
                });
            }
            _ackTimer->start(kAckDelay);
        }
    }
    if (_finReceived && _reorder.empty()) teardown();
}

void UtpConnection::close() {
    if (_closed) return;
    // Bytes handed over before the close still go, ahead of the FIN.
    flushSend();
    if (_multiplexer && _multiplexer->_socket)
        _multiplexer->send(buildPacket(UtpHeader::fin, _sendId, _seqNr, {}, false), _ip, _port);
    teardown();
}

void UtpConnection::receiveDatagram(const QByteArray &datagram) {
    auto keep = shared_from_this();
    const bool inBatch = _inBatch;
    onDatagram(datagram, utpMicroseconds());
    // Alone, a datagram is its own batch.
    if (!inBatch) endBatch();
}

void UtpConnection::onDatagram(QByteArrayView datagram, quint32 receivedAt) {
    if (_closed) return;
    const auto header = UtpHeader::parse(datagram);
    if (!header) return;
    // The caller holds the connection for the whole batch (the multiplexer from its first datagram
    // on): no reference is taken and dropped again for each datagram.
    _inBatch = true;
    _theirTimestamp = header->timestamp;
    _receivedAt = receivedAt;
    _gotPacket = true;
    _lastHeardMs = Clock::monotonicMs();
    _quietAcks = 0;

    // The selective ack, when the peer sent one: the first extension of kind 1 with a whole mask.
    QByteArrayView selective;
    quint8 kind = header->extension;
    for (qsizetype pos = UtpHeader::kSize; kind != 0 && datagram.size() - pos >= 2;) {
        const qsizetype length = quint8(datagram[pos + 1]);
        if (kind == 1 && selective.isEmpty() && length >= 4 && datagram.size() - pos - 2 >= length)
            selective = datagram.sliced(pos + 2, length);
        kind = quint8(datagram[pos]);
        pos += 2 + length;
    }
    const QByteArrayView payload = datagram.sliced(header->payloadOffset);
    onAcks(header->ack, header->type, !payload.isEmpty(), selective);

    // A RESET ends the connection, also as the answer to our SYN (the peer refused it).
    if (header->type == UtpHeader::reset) {
        teardown();
        return;
    }
    if (!_connected) {
        _connected = true;
        _ackNr = quint16(header->seq - 1);
        _lastAck = header->ack;
        if (_handshakeTimer) _handshakeTimer->stop();
        if (auto h = std::exchange(_handshake, std::nullopt)) h->resolve();
        if (_closed) return;
    }
    if (header->type == UtpHeader::data) {
        onData(header->seq, payload);
    } else if (header->type == UtpHeader::fin) {
        _finReceived = true;
        onData(header->seq, payload);
    }
}

void UtpConnection::onAcks(quint16 ack, quint8 type, bool hasPayload, QByteArrayView selective) {
    for (auto it = _outstanding.begin(); it != _outstanding.end();) {
        if (seqAtOrBefore(it->first, ack)) it = _outstanding.erase(it);
        else ++it;
    }
    // Bit i of the mask (byte i / 8, from its least significant bit) acks packet ack + 2 + i.
    int later = 0;
    for (qsizetype i = 0; i < selective.size() * 8; ++i) {
        if (!(quint8(selective[i / 8]) & (1u << (i % 8)))) continue;
        ++later;
        _outstanding.erase(quint16(ack + 2 + i));
    }
    // Three acks in a row that stop at the same place (answers to later packets of ours, or
    // the peer's own acks), or a selective ack of three later packets: the packet behind the ack
    // was lost. It goes again at once, once; the 1 s check stays for the rest.
    if (_outstanding.empty() || ack != _lastAck) _dupAcks = 0;
    else if (type == UtpHeader::state && !hasPayload) ++_dupAcks;
    _lastAck = ack;
    if (later >= 3 || _dupAcks >= 3) {
        const auto lost = _outstanding.find(quint16(ack + 1));
        if (lost != _outstanding.end() && !lost->second.fastResent) {
            lost->second.fastResent = true;
            ++_fastResends;
            resend(lost->first, lost->second);
        }
        _dupAcks = 0;
    }
}

void UtpConnection::resend(quint16 seq, Out &out) {
    // Same type, id, sequence number and payload, with today's ack and timestamps: a copy of the old
    // bytes would carry an ack far behind what we have since acked, and peers drop such packets as
    // stale, so a lost packet would never get through.
    if (_multiplexer) _multiplexer->send(buildPacket(out.type, out.connectionId, seq, out.payload, false), _ip, _port);
    out.sentAtMs = Clock::monotonicMs();
    _lastAckMs = out.sentAtMs;
}

void UtpConnection::onData(quint16 seq, QByteArrayView payload) {
    if (seq == quint16(_ackNr + 1)) {
        deliver(payload);
        _ackNr = seq;
        bool filledGap = false;
        for (auto it = _reorder.find(quint16(_ackNr + 1)); it != _reorder.end();
             it = _reorder.find(quint16(_ackNr + 1))) {
            _reorderBytes -= it->second.size();
            deliver(it->second);
            _reorder.erase(it);
            _ackNr = quint16(_ackNr + 1);
            filledGap = true;
        }
        // What ends the stream or fills a gap is acked at once (the peer resends on our acks); the
        // rest of a steady stream in time.
        ++_unacked;
        ackLater(filledGap || _finReceived || !_reorder.empty());
        return;
    }
    const quint16 ahead = quint16(seq - _ackNr);
    if (ahead != 0 && ahead < kMaxReorderAhead && !_reorder.count(seq) &&
        _reorderBytes + payload.size() <= kMaxReorderBytes) {
        _reorderBytes += payload.size();
        _reorder.emplace(seq, payload.toByteArray());
    }
    // Out of order or seen before: the peer learns at once what we have.
    ackLater(true);
}

void UtpConnection::onCheck() {
    if (_closed) return;
    auto keep = shared_from_this();
    const qint64 now = Clock::monotonicMs();
    bool exhausted = false;
    for (auto &[seq, out] : _outstanding) {
        if (now - out.sentAtMs >= kResendAfter.count()) {
            resend(seq, out);
            ++out.resends;
        }
        if (out.resends >= kMaxResends) exhausted = true;
    }
    if (exhausted || (_connected && !_reorder.empty() && now - _lastHeardMs >= kGapGoneAfter.count())) {
        teardown();
        return;
    }
    // A peer gone quiet may be waiting on an ack of ours that was lost (or its resend was): it
    // hears the current one again, and what waits ahead of a gap (a resend just now carried it).
    if (_connected && _quietAcks < kQuietAcks && now - _lastHeardMs >= kQuietAckAfter.count() &&
        now - _lastAckMs >= kQuietAckAfter.count()) {
        ++_quietAcks;
        sendState();
    }
}

void UtpConnection::teardown() {
    if (_closed) return;
    _closed = true;
    auto keep = shared_from_this();
    if (_checkTimer) _checkTimer->stop();
    if (_handshakeTimer) _handshakeTimer->stop();
    if (_ackTimer) _ackTimer->stop();
    if (_multiplexer) _multiplexer->unregister(_recvId);
    _multiplexer = nullptr;
    _outstanding.clear();
    _reorder.clear();
    _reorderBytes = 0;
    _outgoing.clear();
    if (auto h = std::exchange(_handshake, std::nullopt))
        h->reject(std::make_exception_ptr(SocketError(QStringLiteral("utp: closed"))));
    // What arrived before the end still reaches the reader.
    if (!_incoming.isEmpty()) _stream.add(std::exchange(_incoming, {}));
    _stream.close();
}

// ---- UtpMultiplexer ----

UtpMultiplexer::UtpMultiplexer(QObject *parent) : QObject(parent) {}

UtpMultiplexer::~UtpMultiplexer() { stop(); }

bool UtpMultiplexer::start() {
    if (_socket) return true;
    if (_stopped) return false;
    // A seed sends in bursts and this one socket serves every connection of the session: a default
    // buffer (about 200 KiB) overflows while the event loop is busy, and each drop costs a resend.
    // The system caps the size at its own limit.
    auto socket = std::make_unique<UdpSocket>();
    if (!socket->bind(kSocketBuffer)) return false;
    socket->onReadable = [this]() { onReadable(); };
    _socket = std::move(socket);
    return true;
}

bool UtpMultiplexer::isOpen() const { return _socket != nullptr && !_stopped; }

quint16 UtpMultiplexer::localPort() const { return _socket ? _socket->localPort() : 0; }

void UtpMultiplexer::send(QByteArray packet, quint32 ip, quint16 port) {
    // A failed send is dropped; tracked packets go out again on the resend check.
    if (!_socket) return;
    _socket->queue(std::move(packet), ip, port);
    scheduleFlush();
}

void UtpMultiplexer::unregister(quint16 recvId) { _connections.erase(recvId); }

void UtpMultiplexer::wantFlush(const std::shared_ptr<UtpConnection> &connection) {
    _pending.push_back(connection);
    scheduleFlush();
}

void UtpMultiplexer::scheduleFlush() {
    // While flushAll runs, what is queued goes out with its own socket flush at the end: a flush
    // posted for it would find nothing and cost the loop a wake-up and a turn.
    if (_flushScheduled || _flushing) return;
    _flushScheduled = true;
    QMetaObject::invokeMethod(this, [this]() { flushAll(); }, Qt::QueuedConnection);
}

void UtpMultiplexer::flushAll() {
    _flushScheduled = false;
    QPointer<UtpMultiplexer> alive(this);
    _flushing = true;
    // Ends of batches may hand over more bytes (a reader that answers): walked until none is left.
    while (alive && !_pending.empty()) {
        std::swap(_pending, _walking);
        for (const auto &weak : _walking) {
            if (auto connection = weak.lock()) connection->endBatch();
            if (!alive) return;
        }
        _walking.clear();
    }
    _flushing = false;
    if (_socket) _socket->flush();
}

void UtpMultiplexer::onReadable() {
    ++_wakeups;
    const qint64 now = Clock::monotonicMs();
    // The rate of the last whole window decides until the next one is whole.
    if (now - _windowStartMs >= kRateWindow.count()) {
        _fast = _windowDatagrams >= kFastDatagrams && now - _windowStartMs < 2 * kRateWindow.count();
        _windowStartMs = now;
        _windowDatagrams = 0;
    }
    const bool soonAfter = now - _lastWakeMs < 1;
    _lastWakeMs = now;
    QPointer<UtpMultiplexer> alive(this);
    constexpr int kRead = 64;
    UdpSocket::Datagram batch[kRead];
    // The connections this wake-up reached, in a vector kept between wake-ups (no allocation).
    std::vector<std::shared_ptr<UtpConnection>> touched = std::exchange(_touched, {});
    touched.clear();
    int handled = 0;
    bool drained = false;
    while (alive && _socket && handled < kMaxBatch && !drained) {
        const int n = _socket->read(batch, kRead);
        if (n == 0) break;
        // Fewer than asked: the socket was empty. What arrives meanwhile wakes us again, so no
        // read is spent on finding nothing.
        drained = n < kRead;
        const quint32 receivedAt = utpMicroseconds();
        qsizetype left = 0;
        for (int i = 0; i < n; ++i) left += batch[i].size;
        handled += n;
        _datagramsRead += n;
        _windowDatagrams += n;
        for (int i = 0; i < n && alive; ++i) {
            const QByteArrayView bytes(batch[i].data, batch[i].size);
            _readBytesLeft = left;
            left -= batch[i].size;
            const auto header = UtpHeader::parse(bytes);
            if (!header) continue;
            auto it = _connections.find(header->connectionId);
            if (it == _connections.end()) continue;
            UtpConnection *connection = it->second.get();
            // Only the connection's own peer may speak on it: a datagram from another address or
            // port would let anyone who guesses the id inject or reset the stream.
            if (batch[i].port != connection->_port || batch[i].ip != connection->_ip) continue;
            // `touched` holds the connection from its first datagram on, whatever it then does.
            if (!connection->_inBatch) touched.push_back(it->second);
            connection->onDatagram(bytes, receivedAt);
        }
    }
    _readBytesLeft = 0;
    // Each connection once: the bytes to its reader, which takes them now (we run straight from the
    // event loop) and may answer at once (requests); then its ack, which rides on that answer, and
    // everything queued goes out, all in this wake-up: a second turn of the loop for the reader and
    // the flush would cost more than the rest of a wake-up.
    for (const auto &connection : touched) {
        if (!alive) return;
        connection->deliverBatch(true);
        if (!alive) return;
        _pending.push_back(connection);
    }
    if (!alive) return;
    touched.clear();
    _touched = std::move(touched);
    if (!_flushing) flushAll();
    if (!alive) return;
    if (_socket && drained && handled < kGatherBelow && _fast && soonAfter &&
        _socket->receiveBuffer() >= kGatherBuffer) {
        _socket->setReadNotification(false);
        if (!_gatherTimer) {
            _gatherTimer = std::make_unique<ClockTimer>();
            _gatherTimer->setSingleShot(true);
            _gatherTimer->setPrecise(true);
            QObject::connect(_gatherTimer.get(), &ClockTimer::timeout, this, [this]() {
                if (_socket) _socket->setReadNotification(true);
            });
        }
        _gatherTimer->start(kGatherFor);
    }
}

QCoro::Task<std::shared_ptr<UtpConnection>> UtpMultiplexer::connect(QString host, quint16 port) {
    if (!isOpen()) throw SocketError(QStringLiteral("utp: multiplexer not started"));
    QHostAddress address;
    if (!address.setAddress(host)) throw SocketError(QStringLiteral("utp: bad host ") + host);
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        bool mapped = false;
        const quint32 v4 = address.toIPv4Address(&mapped);
        if (mapped) address = QHostAddress(v4);
    }
    quint16 recvId = 0;
    do {
        recvId = quint16(QRandomGenerator::system()->bounded(65535u));
    } while (recvId == 0 || _connections.count(recvId));
    auto connection = std::make_shared<UtpConnection>(this, address, port, recvId);
    _connections.emplace(recvId, connection);
    // From here on only the connection is touched: the multiplexer may be gone when the wait ends.
    try {
        auto waiting = connection->handshake(kConnectLimit);
        co_await std::move(waiting);
    } catch (...) {
        connection->teardown();
        throw;
    }
    co_return connection;
}

void UtpMultiplexer::stop() {
    if (_stopped) return;
    _stopped = true;
    auto connections = std::move(_connections);
    _connections.clear();
    for (auto &[id, c] : connections) c->teardown();
    _pending.clear();
    if (_gatherTimer) _gatherTimer->stop();
    if (_socket) {
        // The FINs of connections closed just before go out first.
        _socket->flush();
        _socket->close();
        // Possibly called from inside the socket's own notification: it goes from the event loop.
        _socket.release()->deleteLater();
    }
}

} // namespace zorbel
