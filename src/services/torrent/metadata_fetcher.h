#pragma once

// Fetches the info dictionary of a magnet link from peers: finds them through the link's trackers
// (left 0) and the DHT, connects to at most kMaxConnections of them over TCP, each address tried
// once, and downloads the dictionary with ut_metadata (BEP 9 over BEP 10) in 16 KiB pieces. The
// result counts only when its SHA-1 is the info hash. It gives up after kLimit.
//
// Every missing piece is asked of every ready peer at once; rejects are ignored, "total_size" is not
// checked and requests from peers are never answered. A peer's "metadata_size" above
// kMaxMetadataSize is taken as absent: such a peer is never asked.
//
// A magnet link cannot say whether its torrent is private (BEP 27 keeps the flag in the info
// dictionary, which is what is being fetched), so the fetch uses the DHT; the session of the fetched
// torrent then honours the flag (`TorrentMeta::isPrivate`).

#include "core/clock.h"
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "services/torrent/info_hash.h"

namespace zorbel {

class Dht;
class Peer;

class MetadataFetcher : public QObject {
public:
    static constexpr int kMaxConnections = 12;
    static constexpr qint64 kPieceSize = 16384;
    // Largest info dictionary accepted: room for torrents of many thousands of files and pieces.
    static constexpr qint64 kMaxMetadataSize = 32LL * 1024 * 1024;
    static constexpr std::chrono::milliseconds kTick{1000};
    static constexpr std::chrono::milliseconds kLimit{90000};
    // The client code and version that begin every peer id (BEP 20 style).
    static constexpr const char *kPeerIdPrefix = "-QX0100-";

    MetadataFetcher(InfoHash infoHash, QStringList trackers);
    // Ends a fetch still running, with nothing.
    ~MetadataFetcher() override;
    MetadataFetcher(const MetadataFetcher &) = delete;
    MetadataFetcher &operator=(const MetadataFetcher &) = delete;

    // Starts the search; completes with the info dictionary's bytes, or with nothing after kLimit.
    // Called once.
    QCoro::Task<std::optional<QByteArray>> fetch();

    // A new peer id: kPeerIdPrefix and 12 bytes from the secure random source. Every session and
    // every fetch makes its own.
    static QByteArray genPeerId();

    const QByteArray &peerId() const { return _peerId; }
    bool isDone() const { return _done; }
    // The size being assembled, 0 while none is known.
    qint64 metadataSize() const { return _metadataSize; }
    // Attempts in progress plus connected peers.
    int connectionCount() const { return int(_connecting.size() + _peers.size()); }
    // Every address tried, in the order of the attempts.
    const QStringList &triedAddresses() const { return _triedOrder; }

private:
    // Learned addresses ("host:port"): added to the known ones, then more connections are made.
    void _addPeers(const QStringList &addresses);
    // One tracker's announce; the peers it gives go to `self` while its fetch runs.
    static QCoro::Task<void> _announceInto(QPointer<MetadataFetcher> self, InfoHash infoHash, QByteArray peerId, QString url);
    void _connectMore();
    void _onReady(Peer *peer);
    void _onPiece(Peer *peer, qint64 piece, const QByteArray &data);
    void connectTo(const QString &address);
    void peerConnected(const QString &address, const std::shared_ptr<Peer> &peer, bool ok);
    void peerClosed(Peer *peer);
    void finish(std::optional<QByteArray> result);

    InfoHash _infoHash;
    QStringList _trackers;
    QByteArray _peerId;
    QStringList _known;
    QSet<QString> _knownSet;
    QSet<QString> _connecting;
    QSet<QString> _tried;
    QStringList _triedOrder;
    std::vector<std::shared_ptr<Peer>> _peers;
    std::unique_ptr<Dht> _dht;
    ClockTimer _tick;
    bool _started = false;
    bool _done = false;
    Promise<std::optional<QByteArray>> _result;
    qint64 _metadataSize = 0;
    QByteArray _buffer;
    std::vector<bool> _received;
};

} // namespace zorbel
