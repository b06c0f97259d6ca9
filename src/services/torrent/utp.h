#pragma once

// uTP (BEP 29, version 1) for the peer wire protocol: one UDP socket per torrent session carries all
// of its outgoing connections, routed by connection id.
//
// A small uTP: outgoing connections only (an arriving SYN is never accepted), no congestion control
// and no send window (everything handed to a connection goes out by the end of the event loop's
// turn), a fixed advertised window, a FIN sent once without waiting for its ack, and no RESET ever
// sent. A packet is sent again after 1 s without its ack, or at once when the peer's selective ack
// shows three later packets received or three acks in a row stop just before it. A peer that
// goes quiet gets our ack again, a few times a second apart; one that leaves a gap open for
// kGapGoneAfter is taken for gone.
//
// The cost of a packet is kept small: the datagrams that wait on the socket are read many per
// system call and handled as one batch; each connection then hands the bytes of the whole batch to
// its reader at once (within the wake-up, which is one turn of the event loop) and acknowledges
// them once (the selective ack covers what came out of order,
// as BEP 29 allows), and everything sent in one turn goes out in as few system calls as the system
// allows. Bytes handed to a connection in one turn share packets. While datagrams come fast (see
// UtpMultiplexer::kFastDatagrams), data that arrives in order is acknowledged by the next packet
// of ours, at the latest once kAckEvery packets are unacked or kAckDelay after the first of them;
// otherwise, and for what came out of order, filled a gap, was seen before or ends the stream, at
// the end of its batch. Every datagram sent wakes the peer's side, so a fast peer no longer gets an
// ack for every few packets, and a slow one gets no ack of its own from a timer.

#include "core/clock.h"
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/stream.h"
#include "core/app_error.h"
#include "services/torrent/udp_socket.h"

class QTimer;

namespace zorbel {

// A connection that could not be made or was lost: "utp: ..." texts, the operating system's texts for
// TCP, and "peer closed during connect".
class SocketError : public ZorbelError {
public:
    using ZorbelError::ZorbelError;
};

// The fixed 20-byte header of a uTP packet, with the offset of the payload behind its extensions.
struct UtpHeader {
    enum Type : quint8 { data = 0, fin = 1, state = 2, reset = 3, syn = 4 };

    quint8 type = 0;
    quint8 version = 0;
    quint8 extension = 0;
    quint16 connectionId = 0;
    quint32 timestamp = 0;
    quint32 timestampDiff = 0;
    quint32 window = 0;
    quint16 seq = 0;
    quint16 ack = 0;
    // Where the payload begins: behind the header and any extensions that fit in the datagram.
    qsizetype payloadOffset = 20;

    static constexpr qsizetype kSize = 20;
    // The header of a datagram, or nothing when it is shorter than 20 bytes.
    static std::optional<UtpHeader> parse(QByteArrayView datagram);
};

class UtpMultiplexer;

class UtpConnection : public std::enable_shared_from_this<UtpConnection> {
public:
    // Payload bytes of one DATA packet at most.
    static constexpr qsizetype kMaxPayload = 1200;
    // Advertised receive window.
    static constexpr quint32 kWindow = 0x00100000;
    // Reorder buffer: payload bytes held at most, and how far ahead of order a packet may be.
    static constexpr qsizetype kMaxReorderBytes = 4 * 1024 * 1024;
    static constexpr int kMaxReorderAhead = 16384;
    // A packet is sent again when unacked this long, and the connection is dropped at this many resends.
    static constexpr std::chrono::milliseconds kResendAfter{1000};
    static constexpr std::chrono::milliseconds kCheckPeriod{500};
    static constexpr int kMaxResends = 6;
    // A peer that has sent nothing for kQuietAckAfter gets our current ack again (with the selective
    // ack of a gap), up to kQuietAcks times a kQuietAckAfter apart until it sends again: the ack of
    // its resend may have been lost, or its resend itself, and a sender that times out again and
    // again without an ack gives the connection up without a word (python3-libtorrent does at its
    // second or third timeout), which would leave ours waiting for good.
    static constexpr std::chrono::milliseconds kQuietAckAfter{1000};
    static constexpr int kQuietAcks = 3;
    // A peer that leaves a gap open this long without a word is gone (a sender resends what is
    // missing long before): the connection ends, and its owner may connect again.
    static constexpr std::chrono::milliseconds kGapGoneAfter{20000};
    // In-order data packets acknowledged together at most, and the longest wait of the first of them.
    static constexpr int kAckEvery = 16;
    static constexpr std::chrono::milliseconds kAckDelay{4};

    UtpConnection(UtpMultiplexer *multiplexer, QHostAddress address, quint16 port, quint16 recvId);
    ~UtpConnection();
    UtpConnection(const UtpConnection &) = delete;
    UtpConnection &operator=(const UtpConnection &) = delete;

    // Received bytes in order; ends when the connection is torn down.
    Stream<QByteArray> stream() const { return _stream.stream(); }
    // Sends the bytes as DATA packets at once; nothing once closed.
    void add(QByteArrayView bytes);
    // Sends a FIN and tears down.
    void close();

    bool isClosed() const { return _closed; }
    bool isConnected() const { return _connected; }
    quint16 recvId() const { return _recvId; }
    quint16 sendId() const { return _sendId; }
    const QHostAddress &address() const { return _address; }
    quint16 port() const { return _port; }
    // Payload bytes held ahead of order.
    qsizetype reorderBytes() const { return _reorderBytes; }
    // Takes a datagram as if the multiplexer had routed it here (the receive path; also for fuzzing).
    void receiveDatagram(const QByteArray &datagram);
    // Packets sent again before their 1 s because the peer's acks showed them lost.
    int fastResends() const { return _fastResends; }

private:
    friend class UtpMultiplexer;
    struct Out {
        quint8 type = 0;
        quint16 connectionId = 0;
        QByteArray payload;
        qint64 sentAtMs = 0;
        int resends = 0;
        bool fastResent = false;
    };

    // Sends the SYN and waits for the first packet from the peer (at most `limit`).
    QCoro::Task<void> handshake(std::chrono::milliseconds limit);
    // A datagram for this connection, read at `receivedAt` (utpMicroseconds). The caller holds a
    // reference to the connection, which the datagram may tear down.
    void onDatagram(QByteArrayView datagram, quint32 receivedAt);
    void onData(quint16 seq, QByteArrayView payload);
    // The acks of a packet from the peer: its cumulative ack and its selective ack, if any.
    void onAcks(quint16 ack, quint8 type, bool hasPayload, QByteArrayView selective);
    void resend(quint16 seq, Out &out);
    // Puts in-order bytes into the stream, or keeps them for the end of the batch.
    void deliver(QByteArrayView bytes);
    // The end of a batch of datagrams, or of a turn in which bytes were handed over: what arrived goes
    // to the reader, what was handed over goes out, and what arrived is acked once.
    void endBatch();
    // The first half of endBatch: what arrived goes to the reader, at once when `now` (see
    // StreamController::addNow) or on the loop's next turn.
    void deliverBatch(bool now = false);
    void flushSend();
    QByteArray buildPacket(quint8 type, quint16 connectionId, quint16 seq, QByteArrayView payload,
                           bool withSack) const;
    void sendPacket(quint8 type, quint16 connectionId, QByteArrayView payload);
    void sendState();
    // A packet of ours is about to carry the current ack.
    void ackSent();
    // An ack is due: at once (`now`) at the end of this batch, or in time (see kAckEvery).
    void ackLater(bool now);
    void onAckTimer();
    void onCheck();
    void teardown();

    QPointer<UtpMultiplexer> _multiplexer;
    QHostAddress _address;
    quint32 _ip = 0;
    quint16 _port;
    quint16 _recvId;
    quint16 _sendId;
    quint16 _seqNr = 1;
    quint16 _ackNr = 0;
    bool _connected = false;
    std::map<quint16, Out> _outstanding;
    std::map<quint16, QByteArray> _reorder;
    qsizetype _reorderBytes = 0;
    quint32 _theirTimestamp = 0;
    quint32 _receivedAt = 0;
    // When the last datagram from the peer came and when our last ack went (Clock::monotonicMs), and
    // the acks sent again since the peer went quiet.
    qint64 _lastHeardMs = 0;
    qint64 _lastAckMs = 0;
    int _quietAcks = 0;
    bool _gotPacket = false;
    StreamController<QByteArray> _stream;
    std::optional<Promise<void>> _handshake;
    std::unique_ptr<ClockTimer> _checkTimer;
    std::unique_ptr<ClockTimer> _handshakeTimer;
    std::unique_ptr<ClockTimer> _ackTimer;
    bool _closed = false;
    bool _finReceived = false;
    // Bytes of the current batch for the reader, bytes handed over and not yet in packets.
    QByteArray _incoming;
    QByteArray _outgoing;
    bool _ackDue = false;
    bool _ackNow = false;
    // In-order data packets since our last packet (each packet of ours carries the current ack).
    int _unacked = 0;
    bool _inBatch = false;
    quint16 _lastAck = 0;
    int _dupAcks = 0;
    int _fastResends = 0;
};

class UtpMultiplexer : public QObject {
public:
    // The longest wait for the peer's answer to our SYN.
    static constexpr std::chrono::milliseconds kConnectLimit{8000};
    // Receive and send buffer asked of the system for the socket.
    static constexpr int kSocketBuffer = 4 * 1024 * 1024;
    // Datagrams handled in one turn of the event loop at most (the rest wait for the next turn).
    static constexpr int kMaxBatch = 1024;
    // Datagrams come fast when a window of kRateWindow read kFastDatagrams at least (about 8 MB/s).
    static constexpr std::chrono::milliseconds kRateWindow{10};
    static constexpr int kFastDatagrams = 64;
    // A fast peer wakes us for every datagram or two. While datagrams come fast, once a wake-up
    // comes within a millisecond of the one before with fewer than kGatherBelow datagrams, the
    // socket is left alone for kGatherFor so that the next wake-up finds many; only with a receive
    // buffer of kGatherBuffer (as the system counts it) at least, which holds that long of the
    // fastest peer.
    static constexpr int kGatherBelow = 32;
    static constexpr std::chrono::milliseconds kGatherFor{1};
    static constexpr int kGatherBuffer = 4 * 1024 * 1024;

    explicit UtpMultiplexer(QObject *parent = nullptr);
    ~UtpMultiplexer() override;

    // Binds the socket to any IPv4 address on a free port; false when that fails. Again: nothing.
    bool start();
    // A connected connection to a numeric address, or a SocketError: "utp: multiplexer not started",
    // "utp: bad host <host>", "utp: handshake timeout", "utp: closed".
    QCoro::Task<std::shared_ptr<UtpConnection>> connect(QString host, quint16 port);
    // Once: closes every connection and the socket.
    void stop();

    bool isOpen() const;
    bool isStopped() const { return _stopped; }
    // The local UDP port, 0 before start.
    quint16 localPort() const;

    // Datagrams read so far, and the socket's wake-ups, read and send calls and datagrams sent (a
    // measure of batching).
    qint64 datagramsRead() const { return _datagramsRead; }
    qint64 wakeups() const { return _wakeups; }
    qint64 readCalls() const { return _socket ? _socket->readCalls() : 0; }
    qint64 sendCalls() const { return _socket ? _socket->sendCalls() : 0; }
    qint64 datagramsSent() const { return _socket ? _socket->datagramsSent() : 0; }

private:
    friend class UtpConnection;
    void onReadable();
    // Queues a packet for the end of the turn.
    void send(QByteArray packet, quint32 ip, quint16 port);
    // The connection has bytes to send or acks to give at the end of this turn.
    void wantFlush(const std::shared_ptr<UtpConnection> &connection);
    void scheduleFlush();
    void flushAll();
    void unregister(quint16 recvId);

    std::unique_ptr<UdpSocket> _socket;
    bool _stopped = false;
    bool _flushScheduled = false;
    // flushAll is walking the connections: what they queue goes out at its end.
    bool _flushing = false;
    std::map<quint16, std::shared_ptr<UtpConnection>> _connections;
    // Connections with something to send at the end of the turn, and those being walked (both kept
    // so that a wake-up allocates nothing).
    std::vector<std::weak_ptr<UtpConnection>> _pending;
    std::vector<std::weak_ptr<UtpConnection>> _walking;
    std::vector<std::shared_ptr<UtpConnection>> _touched;
    qint64 _datagramsRead = 0;
    // Bytes of the current read of the socket from the datagram being handled on (what a connection's
    // batch may still grow by).
    qsizetype _readBytesLeft = 0;
    qint64 _wakeups = 0;
    qint64 _lastWakeMs = -1;
    // Datagrams read since the start of the current rate window, and whether the last window was fast.
    qint64 _windowStartMs = 0;
    qint64 _windowDatagrams = 0;
    bool _fast = false;
    std::unique_ptr<ClockTimer> _gatherTimer;
};

// The local clock of uTP timestamps: microseconds on the monotonic clock, low 32 bits.
quint32 utpMicroseconds();

} // namespace zorbel
