#pragma once

// Downloads one torrent whose metainfo is known: prepares the output files, takes over the pieces of
// the resume file, finds peers through the trackers (and the DHT), connects to them over TCP raced
// with uTP, asks for 16 KiB blocks strictly in piece order, hands each block to piece verification,
// keeps the resume file current, measures speed, and ends when every wanted piece is verified.
//
// The session only downloads: it never accepts connections, never uploads and never seeds. It lives
// on the event loop; every wait, period and "now" goes through Clock.

#include "core/clock.h"
#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <limits>
#include <unordered_map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/torrent/torrent_meta.h"

class QTimer;

namespace zorbel {

class Dht;
class FileWriter;
class Peer;
class PieceManager;
class UtpMultiplexer;

class TorrentSession : public std::enable_shared_from_this<TorrentSession> {
public:
    // Open peers plus attempts at most, and attempts at most.
    static constexpr int kMaxPeers = 80;
    static constexpr int kMaxConnecting = 24;
    // Block requests in flight per peer: at least this many, and then about kRequestWindow of the
    // peer's measured rate, up to what the peer takes ("reqq" of its extension handshake, else
    // kDefaultPeerRequests).
    static constexpr int kRequestsPerPeer = 16;
    static constexpr int kDefaultPeerRequests = 250;
    static constexpr std::chrono::milliseconds kRequestWindow{1000};
    static constexpr qint64 kBlockSize = 16384;
    // Bytes of the pieces being assembled (requested or partly received) at most; a new piece is
    // begun past this only when none is open. Their blocks are on the disk, not in memory: this
    // bounds only their bookkeeping (about 40 bytes a block), so that peers on pieces of 64 MiB each
    // still have a piece of their own.
    static constexpr qint64 kMaxOpenPieceBytes = 4LL * 1024 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kTickPeriod{1000};
    static constexpr std::chrono::milliseconds kAnnouncePeriod{60000};
    // A request this old may be asked of another peer.
    static constexpr std::chrono::milliseconds kRequestExpiry{120000};
    // When a peer has nothing else left to ask, a request of a peer that answers others is taken as
    // lost, and asked again, once it has waited four times as long as that peer needs for what it
    // has of ours (at least kLostAfter): peers drop a request now and then, and at the end of a
    // torrent one lost block would otherwise hold it for kRequestExpiry.
    static constexpr std::chrono::milliseconds kLostAfter{3000};
    // A peer that holds requests and sends no byte of a block for this long, while another peer has sent
    // blocks since, is snubbed: its requests are cancelled and go to the other peers at once, and
    // it gets no new ones until it sends again (or no other peer sends), but for pieces that no
    // other peer has. With nothing else left to
    // ask, a peer asks for blocks still out at another peer (the end game): the first answer is
    // taken and the other request cancelled.
    static constexpr std::chrono::milliseconds kSnubAfter{4000};
    // The resume file is written at most this often while pieces arrive; the first writes of a
    // session come sooner (kFirstResumeEvery, doubling up to kResumeEvery), so a crash early in a
    // download loses little.
    static constexpr std::chrono::milliseconds kResumeEvery{3000};
    static constexpr std::chrono::milliseconds kFirstResumeEvery{500};
    // An address whose attempt failed or whose connection ended is tried again after kRetryFirst,
    // then twice as long after each further failure, at most kRetryLongest.
    static constexpr std::chrono::milliseconds kRetryFirst{30000};
    static constexpr std::chrono::milliseconds kRetryLongest{600000};
    // The error while no peer can be found.
    static inline const QString kTrackerFailed = QStringLiteral("tracker_failed");
    // The report while the pieces still missing cannot be had from any peer: none of the open peers
    // has them, or every one that has them sent a bad copy and waits out its back-off. Set once no
    // request has been out for kUnavailableAfter; the session goes on and clears it when a piece
    // can be asked again.
    static inline const QString kPiecesUnavailable = QStringLiteral("pieces_unavailable");
    static constexpr std::chrono::milliseconds kUnavailableAfter{10000};
    // The report while what is left to fetch is pieces that failed their hash and are being asked
    // again of open peers that have them; cleared when that no longer holds.
    static inline const QString kPieceRefetching = QStringLiteral("piece_refetching");
    // The error when every tracker refused the torrent and no peer can be found; the reason of the
    // first refusal, when the tracker gave one, is trackerRefusal().
    static inline const QString kTrackerRefused = QStringLiteral("tracker_refused");
    // Trust of an address, weighing its good pieces against its bad ones: kTrustGood for each
    // verified piece it had a hand in, kTrustBad for each piece it alone sent that failed its hash.
    // At kTrustDropped or below it is dropped for the session; a peer that never had a hand in a
    // verified piece is dropped at its first bad one. The first bad piece of a peer that is the only
    // open one with that piece drops it neither way: it is asked again (a lone seed whose first or
    // only piece came spoiled once still delivers it). So a seed with one bad piece on its disk
    // still delivers the others, and one that spoils more than a ninth of what it sends is dropped:
    // each bad piece costs its own bytes, a second fetch and a hash, so a peer spoiling one in five
    // would waste a fifth of its bandwidth for as long as it stays.
    static constexpr int kTrustGood = 1;
    static constexpr int kTrustBad = -8;
    static constexpr int kTrustDropped = -7;
    // A piece that failed from one sender is asked of other peers first, and of that sender again
    // only after kBadPieceRetryFirst, twice as long after each further failure, at most
    // kRetryLongest: a piece that fails for ever costs a hash now and then, nothing more.
    static constexpr std::chrono::milliseconds kBadPieceRetryFirst{30000};
    // When no other open peer has the piece, its sender is asked again sooner: after
    // kLoneRetryFirst, twice as long after each further failure, at most kLoneRetryLongest (the
    // trust rule still drops a peer that keeps failing).
    static constexpr std::chrono::milliseconds kLoneRetryFirst{2000};
    static constexpr std::chrono::milliseconds kLoneRetryLongest{30000};
    // Blocks a peer may send that answer no request of ours to it (late answers to requests that a
    // choke released or that went to another peer) before it is dropped as a flooder: this many
    // beyond its request depth, less kUnaskedForgiven each tick.
    static constexpr int kUnaskedAllowance = 64;
    static constexpr int kUnaskedForgiven = 4;

    using Update = std::function<void(TorrentSession &)>;

    // `selected`: values of TorrentFileEntry::path.
    static std::shared_ptr<TorrentSession> create(TorrentMeta meta, QString outputDir, QSet<QString> selected);
    ~TorrentSession();
    TorrentSession(const TorrentSession &) = delete;
    TorrentSession &operator=(const TorrentSession &) = delete;

    // Prepares and runs the download: writer, pieces, resume file, timers, uTP, DHT (not awaited),
    // the first announce round. A failure to prepare the files passes on; stop() during start ends
    // it after the step in progress.
    QCoro::Task<void> start();
    // Requests stop; connections stay open and requests already sent stay out.
    void pause();
    // Schedules every peer again and connects more.
    void resume();
    // Ends the session for good: closes every peer, writes the resume file when pieces were verified
    // since its last write, closes the files. Does not report.
    void stop();

    // Called after each change worth reporting: each tick, an announce round's error, a connecting
    // peer clearing it, the finish, and a failure that ended the session.
    Update onUpdate;

    const TorrentMeta &meta() const { return _meta; }
    qint64 downloadedBytes() const;
    qint64 wantedBytes() const;
    double progressPercent() const;
    qint64 etaSeconds() const;
    int peerCount() const;
    int seedCount() const;
    int utpPeerCount() const;
    // Bytes per second at the last tick.
    qint64 speed() const { return _speed; }
    // "tracker_failed" while no peer can be found, else nothing.
    const std::optional<QString> &error() const { return _error; }
    // With kTrackerRefused: the tracker's "failure reason" ("" when it gave none).
    const QString &trackerRefusal() const { return _trackerRefusal; }
    // The failure that ended the session (a piece that could not be written), else nothing.
    const std::optional<QString> &failure() const { return _failure; }
    // The failure was a full disk (the output folder is outputDir()).
    bool failedOnFullDisk() const { return _diskFull; }
    // With failure(): a torrent file that could not be written, and the system's errno (0 unknown).
    const std::optional<int> &fileError() const { return _fileError; }
    const QString &outputDir() const { return _outputDir; }
    bool finished() const { return _finished; }
    bool stopped() const { return _stopped; }
    bool paused() const { return _paused; }

    // Addresses learned from the DHT, or handed in by a caller that knows peers of the torrent (the
    // torrent bench hands in its seeds): kept in `known`, and more connections are made when one of
    // them was new or was waiting out its back-off (an address listed again is tried at once).
    void addPeers(const QStringList &addresses);
    int knownCount() const { return int(_known.size()); }
    int connectingCount() const { return int(_connecting.size()); }
    // The trust of an address (0 when it sent nothing that was checked).
    int trustOf(const QString &address) const { return _trust.value(address); }
    // Addresses waiting for their next attempt, and those dropped for the session.
    int failedCount() const;
    int bannedCount() const { return int(_banned.size()); }
    bool isBanned(const QString &address) const { return _banned.contains(address); }
    int announcesMade() const { return _announcesMade; }
    // Block bytes received over the whole session (verified or not, taken or dropped).
    qint64 receivedBytes() const { return _receivedBytes; }
    // Piece messages dropped because they answered no request of ours to that peer.
    qint64 droppedBlocks() const { return _droppedBlocks; }
    // Pieces that failed their hash.
    int hashFailures() const;
    // Bytes of the pieces the resume file gave at start.
    qint64 resumedBytes() const { return _resumedBytes; }
    // Resume file writes of this session (the one at the start included).
    int resumeWrites() const { return _resumeWrites; }
    // Requests in flight to the peer at that address, and how many it may have (0, 0 when none).
    std::pair<int, int> requestsOf(const QString &address) const;
    // Times a peer was snubbed, and blocks asked of a second peer at the end.
    int snubs() const { return _snubs; }
    int secondRequests() const { return _secondRequests; }
    const QByteArray &peerId() const { return _peerId; }

private:
    // Tests reach the announce round through one friend, TorrentSessionTestAccess
    // (tests/services/torrent/torrent_session_test_access.h).
    friend class TorrentSessionTestAccess;

    TorrentSession(TorrentMeta meta, QString outputDir, QSet<QString> selected);
    // The announce round the announce timer runs (tests run it without waiting a minute for it).
    QCoro::Task<void> _announceRound();

    struct PeerEntry {
        std::shared_ptr<Peer> peer;
        // Blocks requested of this peer and not yet answered, released or expired.
        std::unordered_set<quint64> keys;
        // Block bytes taken from it since the last tick, and its rate (bytes per second, smoothed).
        qint64 bytesThisTick = 0;
        qint64 rate = 0;
        bool gaveBlock = false;
        // Blocks it sent that answered no request of ours to it (forgiven a little every tick).
        int unasked = 0;
        // Since when it has held requests without sending a block (virtual ms), when it last sent
        // one we took (-1: never), and whether it is snubbed (see kSnubAfter).
        qint64 quietSince = 0;
        qint64 lastBlockAt = -1;
        bool snubbed = false;
        // Open, unchoking us and not snubbed: a peer that may be asked for blocks now.
        bool mayTake() const;
    };
    // A block to ask: a free one, or (`second`) one still out at another peer, asked at the end.
    struct Pick {
        int piece;
        int block;
        bool second = false;
    };
    // What the session remembers of an address it has tried.
    struct Retry {
        int failures = 0;
        qint64 at = 0; // virtual ms: not tried before
    };
    // A sender's bad copies of one piece: how many, and when the last one failed (virtual ms).
    struct BadCopy {
        int failures = 0;
        qint64 at = 0;
    };

    static QCoro::Task<void> announceRound(std::shared_ptr<TorrentSession> self);
    static QCoro::Task<void> connectTo(std::shared_ptr<TorrentSession> self, QString address, QString host,
                                       quint16 port);
    static QCoro::Task<void> onBlock(std::shared_ptr<TorrentSession> self, std::shared_ptr<Peer> peer, quint32 index,
                                     quint32 offset, QByteArray block);
    static QCoro::Task<void> finish(std::shared_ptr<TorrentSession> self);
    QCoro::Task<void> doStart();

    void connectMore();
    void onPeerClosed(Peer *peer);
    // The address failed or its connection ended: its next attempt waits.
    void retryLater(const QString &address, bool reset);
    // A tracker or the DHT listed a known address again: its back-off ends now.
    void listedAgain(const QString &address);
    // Drops the peer of that address for the rest of the session.
    void ban(const QString &address);
    // Whether a peer other than `peer` that is open, unchokes us, has the piece and has not failed
    // it could be asked for it.
    bool anotherCanTake(int piece, const Peer *peer) const;
    // The pieces still missing cannot be had now from any open peer (see kPiecesUnavailable).
    bool nothingToAsk() const;
    // A complete piece was checked: bad pieces point at the peers that sent them (see the .cpp).
    void onPieceChecked(int piece, bool good, const std::function<QByteArray(int)> &blockHash);
    // Requests the peer may have in flight now, and has.
    int depthOf(const PeerEntry &entry) const;
    static int inFlight(const PeerEntry &entry);
    void schedule(Peer *peer);
    // The next block to ask of this peer: (piece, block), or nothing. `onlyItsOwn`: of a piece no
    // other peer that could take it has (for a snubbed peer).
    std::optional<std::pair<int, int>> nextBlock(const Peer *peer, bool onlyItsOwn = false);
    // Another open, unchoking, unsnubbed peer has the piece.
    bool anotherTakerHas(int piece, const Peer *peer) const;
    // With nothing else left for this peer: a block whose request looks lost.
    std::optional<std::pair<int, int>> lostBlock(const Peer *peer);
    // With nothing at all left for this peer: up to `most` blocks out at another peer alone.
    std::vector<Pick> endgameBlocks(const Peer *peer, int most);
    // Records and sends one request.
    void ask(Peer *peer, const Pick &pick);
    // Cancels the peer's request of that block (it no longer holds it).
    void cancel(PeerEntry &entry, quint64 key);
    // Another open, unchoking, unsnubbed peer has sent a block since `since`.
    bool anotherSentSince(const PeerEntry &entry, qint64 since) const;
    // Another open, unchoking, unsnubbed peer could take blocks now: it has none in flight, or it has
    // sent (or was asked) within kSnubAfter.
    bool anotherTakes(const PeerEntry &entry) const;
    // Snubs every peer quiet for kSnubAfter while another sends.
    void snubQuietPeers();
    // The sender of a bad copy may be asked for the piece again now.
    bool senderMayRetry(int piece, const Peer &peer) const;
    // Every wanted piece still missing failed its hash once and an open peer has it.
    bool onlyRefetchesLeft() const;
    // How long a request of this peer may wait before it counts as lost.
    qint64 lostAfterMs(const Peer *owner);
    void releasePeerRequests(Peer *peer);
    // The peer no longer holds its request of that block: the other holder keeps it, else the block
    // is free to be asked.
    void forgetRequest(quint64 key, const Peer *peer);
    void tick();
    // Sets or clears kPiecesUnavailable.
    void updateUnavailable();
    void pieceVerified();
    // The resume file is due: dirty and the wait since the last write is over.
    bool resumeDue() const;
    void writeResume();
    void fail(const QString &text);
    void stopTimers();
    void closeAllPeers();
    void emitUpdate();
    int openPeers() const;
    PeerEntry *entryOf(const Peer *peer);
    static quint64 keyOf(int piece, int block) { return (quint64(quint32(piece)) << 32) | quint32(block); }

    TorrentMeta _meta;
    QString _outputDir;
    QSet<QString> _selected;
    std::shared_ptr<FileWriter> _writer;
    std::shared_ptr<PieceManager> _pieces;
    QByteArray _peerId;
    std::vector<PeerEntry> _peers;
    QStringList _known;
    QSet<QString> _knownSet;
    QSet<QString> _connecting;
    QHash<QString, Retry> _retry;
    QSet<QString> _banned;
    // Trust by address (see kTrustGood), and the addresses that had a hand in a verified piece.
    QHash<QString, int> _trust;
    QSet<QString> _proven;
    // The addresses whose first bad piece was spared because no other open peer had that piece.
    QSet<QString> _spared;
    // Since when no request has been out while pieces are missing (virtual ms; -1: requests out).
    qint64 _idleSince = -1;
    // The requests of the pieces that are open (requested or partly received): per block, when it
    // was requested (virtual ms; -1 when it has no request), of whom, and who sent it. After a
    // failed hash: the addresses that sent that piece, the SHA-1 and sender of each of its bad
    // blocks, and the one peer that fetches it again alone.
    struct PieceRequests {
        std::vector<qint64> at;
        std::vector<Peer *> owner;
        // A second peer asked for the block at the end (see kSnubAfter), or nullptr.
        std::vector<Peer *> second;
        std::vector<QString> sender;
        QSet<QString> suspects;
        std::vector<std::pair<QString, QByteArray>> evidence;
        QString exclusive;
        // The senders of a bad copy of this piece that were not dropped: asked for it again only
        // once its back-off is over, and when no other peer can take it.
        QHash<QString, BadCopy> failedBy;
        // No block before this one is free to be asked (received, or asked and not yet expired):
        // the search for the next block starts here.
        int hint = 0;
    };
    std::unordered_map<int, PieceRequests> _requests;
    // The same by piece index (the map's entries never move): found without hashing.
    std::vector<PieceRequests *> _open;
    PieceRequests *openOf(int piece) const {
        return piece >= 0 && size_t(piece) < _open.size() ? _open[size_t(piece)] : nullptr;
    }
    qint64 _openBytes = 0;
    QSet<QString> _peerAddresses;
    bool _paused = false;
    bool _stopped = false;
    bool _finished = false;
    bool _started = false;
    std::unique_ptr<ClockTimer> _tickTimer;
    std::unique_ptr<ClockTimer> _announceTimer;
    std::unique_ptr<Dht> _dht;
    std::unique_ptr<UtpMultiplexer> _utp;
    qint64 _bytesThisTick = 0;
    qint64 _receivedBytes = 0;
    qint64 _droppedBlocks = 0;
    int _resumeWrites = 0;
    qint64 _resumedBytes = 0;
    int _announcesMade = 0;
    qint64 _speed = 0;
    std::optional<QString> _error;
    std::optional<QString> _failure;
    bool _diskFull = false;
    std::optional<int> _fileError;
    QString _trackerRefusal;
    int _snubs = 0;
    int _secondRequests = 0;
    int _cursor = 0;
    qint64 _lastResumeSave = std::numeric_limits<qint64>::min() / 2;
    int _piecesSaves = 0;
    bool _resumeDirty = false;
    qint64 _lastTick;
};

} // namespace zorbel
