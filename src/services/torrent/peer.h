#pragma once

// One outgoing connection to another BitTorrent client: the peer wire protocol (BEP 3) with the
// extension protocol (BEP 10), over TCP, or over uTP when that wins the race against TCP (which
// starts kUtpHeadStart ahead).
//
// The engine only downloads: it never unchokes, never answers requests and never sends have or
// bitfield messages. The only extension is ut_metadata.

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/stream.h"
#include "services/torrent/info_hash.h"
#include "services/torrent/utp.h"

class QTcpSocket;

namespace zorbel {

struct TransportRace;

// A byte pipe to one peer.
class PeerTransport {
public:
    virtual ~PeerTransport() = default;
    // The received bytes; ends when the pipe closes, with an error when it breaks.
    virtual Stream<QByteArray> stream() = 0;
    // Sends the bytes; false when the pipe cannot take them.
    virtual bool add(const QByteArray &bytes) = 0;
    virtual void destroy() = 0;
    virtual bool isUtp() const = 0;
};

class Peer : public std::enable_shared_from_this<Peer> {
public:
    // The longest wait for a TCP connection.
    static constexpr std::chrono::milliseconds kTcpConnectLimit{21000};
    // With a multiplexer, the uTP attempt starts when TCP has not connected within this (or has
    // failed sooner).
    static constexpr std::chrono::milliseconds kUtpHeadStart{250};
    static constexpr qsizetype kHandshakeSize = 68;
    // Longest message (behind its length) accepted whatever the torrent: an extended message with
    // its dictionary and a 16 KiB metadata piece, and a 16 KiB block, fit with room to spare.
    static constexpr quint32 kMinMessageBound = 1 << 20;
    // What we send as the extension handshake.
    static const QByteArray &extensionHandshake();

    using Callback = std::function<void(Peer *)>;

    static std::shared_ptr<Peer> create(QString host, quint16 port, InfoHash infoHash, QByteArray peerId,
                                        int pieceCount, UtpMultiplexer *utp = nullptr);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Opens the transport, starts listening and sends our handshake. Completes once the handshake
    // is sent; fails with the last attempt's failure, or "peer closed during connect".
    QCoro::Task<void> connect();
    void sendRequest(quint32 piece, quint32 offset, quint32 length);
    // Takes back a request (BEP 3 cancel): it no longer counts in flight, and a block that still
    // answers it does not count again (see lateAnswer).
    void sendCancel(quint32 piece, quint32 offset, quint32 length);
    void sendExtendedHandshake();
    void requestMetadataPiece(qint64 piece);
    // Final; calls onClose once.
    void close();

    // host ":" port, the owners' key of the peer.
    QString address() const;
    const QString &host() const { return _host; }
    quint16 port() const { return _port; }
    bool isClosed() const { return _closed; }
    bool isUtp() const { return _isUtp; }
    bool handshakeDone() const { return _handshakeDone; }
    bool peerChoking() const { return _peerChoking; }
    const std::vector<bool> &hasPiece() const { return _hasPiece; }
    int inflight() const { return _inflight; }
    // While onBlock runs: the block answers a request we cancelled.
    bool lateAnswer() const { return _lateAnswer; }
    // When bytes of a piece message last arrived (Clock::monotonicMs; -1: never): a block on a slow
    // link takes seconds to arrive whole, and its peer is sending all that while.
    qint64 pieceBytesAt() const { return _pieceBytesAt; }
    bool supportsExtensions() const { return _supportsExtensions; }
    qint64 utMetadataId() const { return _utMetadataId; }
    qint64 metadataSize() const { return _metadataSize; }
    // The most requests the peer keeps for us ("reqq" of its extension handshake), 0 when it gave none.
    int maxRequests() const { return _maxRequests; }
    // Longest message length this peer accepts.
    quint32 messageBound() const { return _messageBound; }

    Callback onUnchoke, onChoke, onHave, onClose, onExtHandshake;
    std::function<void(Peer *, quint32 piece, quint32 offset, const QByteArray &block)> onBlock;
    std::function<void(Peer *, qint64 piece, const QByteArray &data)> onMetadataPiece;

    // Parses received bytes as if they came from the transport (the receive path; also for fuzzing).
    void receive(const QByteArray &chunk);

private:
    Peer(QString host, quint16 port, InfoHash infoHash, QByteArray peerId, int pieceCount, UtpMultiplexer *utp);
    QCoro::Task<std::shared_ptr<PeerTransport>> openTransport();
    void listen();
    // The transport ended, broke or refused bytes: before the peer's handshake, a raced connection
    // tries the other transport once; otherwise the peer closes.
    void transportLost(PeerTransport *from);
    QCoro::Task<void> fallBack();
    // The winner carried the peer's handshake or the peer closed: the loser's spare is closed.
    void settleRace();
    bool send(const QByteArray &bytes);
    void sendExtended(quint8 id, const QByteArray &data);
    void handleMessage(quint8 id, QByteArrayView payload);
    void deliverBlock(quint32 index, quint32 offset, const QByteArray &block);
    void handleExtended(quint8 id, QByteArrayView data);

    QString _host;
    quint16 _port;
    InfoHash _infoHash;
    QByteArray _peerId;
    int _pieceCount;
    QPointer<UtpMultiplexer> _utp;
    std::shared_ptr<PeerTransport> _transport;
    Stream<QByteArray> _subscription;
    QByteArray _buffer;
    bool _handshakeDone = false;
    bool _interestedSent = false;
    bool _closed = false;
    bool _isUtp = false;
    // Both transports were raced; the other one has been tried after the winner was lost.
    bool _raced = false;
    std::shared_ptr<TransportRace> _race;
    bool _fellBack = false;
    bool _peerChoking = true;
    std::vector<bool> _hasPiece;
    int _inflight = 0;
    // Requests cancelled and not answered since (piece << 32 | offset), at most kMaxCancelled;
    // forgotten on a choke, which drops every request.
    static constexpr size_t kMaxCancelled = 4096;
    std::unordered_set<quint64> _cancelled;
    bool _lateAnswer = false;
    qint64 _pieceBytesAt = -1;
    bool _supportsExtensions = false;
    qint64 _utMetadataId = 0;
    qint64 _metadataSize = 0;
    int _maxRequests = 0;
    quint32 _messageBound;
};

// The 68-byte handshake: 19, "BitTorrent protocol", reserved bytes with the extension bit, the info
// hash and the peer id.
QByteArray peerHandshake(const InfoHash &infoHash, const QByteArray &peerId);

} // namespace zorbel
