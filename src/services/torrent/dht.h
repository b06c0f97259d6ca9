#pragma once

// Finds peers of one torrent in the BitTorrent DHT (BEP 5) without joining it: it only sends
// get_peers queries, walks towards the nodes closest to the info hash and reports every new peer
// address through a callback. The nodes that answered with peers are asked again every
// kAskHoldersEvery, and what they list then is reported again, so that a seed that went away and
// came back is seen at once.
//
// A small lookup: no ping, find_node or announce_peer, queries from other nodes are never answered,
// a flat table of at most kTableLimit nodes instead of buckets, a new node id for every lookup, the
// reply's token unused, IPv4 only.
//
// Replies are outside data: one is taken only when it carries a transaction id that we sent to
// that very address and port (and each id is taken once), and at most kMaxValuesPerReply peer
// addresses are read from one reply.
//
// The owner runs no lookup for a private torrent (BEP 27, `TorrentMeta::isPrivate`).

#include "core/clock.h"
#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/torrent/info_hash.h"

class QUdpSocket;

namespace zorbel {

// A DHT node that new lookups start from, by host name (or address) and port.
struct DhtRouter {
    QString host;
    quint16 port = 0;
    bool operator==(const DhtRouter &) const = default;
};

// The bootstrap routers every lookup starts from: outside services, so a setting with its default
// kept here; the environment variable ZORBEL_DHT_ROUTERS ("host:port,...", empty for none) replaces
// the default for the run. Tests point it at nodes on 127.0.0.1.
class DhtSettings {
public:
    static QList<DhtRouter> bootstrapRouters();
    static void setBootstrapRouters(QList<DhtRouter> routers);
    // Puts the default back: four public routers, three on port 6881, one on port 25401.
    static void reset();
};

class Dht : public QObject {
public:
    static constexpr int kTableLimit = 400;
    static constexpr int kQueriesPerRound = 8;
    // Rounds 1 to kFastRounds run every kRoundInterval; later ones every third interval.
    static constexpr int kFastRounds = 8;
    static constexpr std::chrono::milliseconds kRoundInterval{4000};
    static constexpr std::chrono::milliseconds kLookupLimit{6000};
    // Most peer addresses read from one reply ("values" beyond are ignored).
    static constexpr int kMaxValuesPerReply = 100;
    // Most queries whose reply we still take; the oldest is forgotten first.
    static constexpr int kPendingLimit = 64;
    // The nodes that gave peers (the first kQueriesPerRound of them) are asked again this often.
    static constexpr std::chrono::milliseconds kAskHoldersEvery{60000};

    using PeersCallback = std::function<void(const QStringList &)>;

    Dht(InfoHash infoHash, PeersCallback onPeers);
    ~Dht() override;
    Dht(const Dht &) = delete;
    Dht &operator=(const Dht &) = delete;

    // Binds the socket, looks the routers up one after another and starts the rounds. A socket that
    // cannot be bound ends it quietly: the lookup then finds nothing.
    QCoro::Task<void> start();
    // Final: no further round, query or report.
    void stop();

    bool isStopped() const { return _stopped; }
    // Our node id for this lookup (20 bytes from the secure random source).
    const QByteArray &nodeId() const { return _id; }
    int rounds() const { return _rounds; }
    int nodeCount() const { return int(_nodes.size()); }
    // Keys ("address:port") of the nodes in the table, closest first.
    QStringList nodeKeys() const;
    bool wasAsked(const QString &key) const { return _asked.contains(key); }
    // The local UDP port, 0 before start or after stop.
    quint16 localPort() const;

private:
    // The lookup's own steps. Tests and the fuzz targets reach the ones they drive on their own
    // through one friend, DhtTestAccess (tests/services/torrent/dht_test_access.h).
    friend class DhtTestAccess;

    // One round (below); also driven by the round timer.
    void _round();
    // The bencoded get_peers query.
    static QByteArray _getPeersQuery(QByteArrayView transactionId, QByteArrayView id, QByteArrayView infoHash);
    // Takes one reply from the node `key` ("address:port") with this transaction id.
    void _awaitReply(const QString &key, QByteArray transactionId);
    // Handles one datagram from `from`:`port` (the receive path).
    void _onDatagram(QByteArrayView data, const QHostAddress &from, quint16 port);

    struct Node {
        QHostAddress address;
        quint16 port = 0;
        std::optional<QByteArray> id; // none for a bootstrap router
    };
    struct Pending {
        QString key;
        QByteArray transactionId;
    };

    // True when node a is closer to the info hash than node b.
    bool closer(const Node &a, const Node &b) const;
    QStringList sortedKeys() const;
    void sendGetPeers(const QString &key, const Node &node);
    void onReadyRead();
    static QString keyOf(const QHostAddress &address, quint16 port);

    InfoHash _infoHash;
    PeersCallback _onPeers;
    QByteArray _id;
    QUdpSocket *_socket = nullptr;
    bool _stopped = false;
    QHash<QString, Node> _nodes;
    // The table's keys in the order they came in (ties in closeness keep it).
    QStringList _order;
    QSet<QString> _asked;
    // Peers reported since the holders were last asked again.
    QSet<QString> _seenPeers;
    // Nodes that answered with peers, in the order they did, and when they were last asked again.
    QHash<QString, Node> _holders;
    QStringList _holderOrder;
    qint64 _holdersAskedAt = 0;
    std::deque<Pending> _pending;
    ClockTimer _roundTimer;
    int _rounds = 0;
};

} // namespace zorbel
