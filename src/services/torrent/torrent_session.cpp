#include "services/torrent/torrent_session.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>

#include "core/async.h"
#include "core/clock.h"
#include "core/file_io.h"
#include "services/torrent/dht.h"
#include "services/torrent/file_writer.h"
#include "services/torrent/metadata_fetcher.h"
#include "services/torrent/peer.h"
#include "services/torrent/piece_manager.h"
#include "services/torrent/sha1.h"
#include "services/torrent/tracker.h"
#include "services/torrent/utp.h"

namespace zorbel {

std::shared_ptr<TorrentSession> TorrentSession::create(TorrentMeta meta, QString outputDir, QSet<QString> selected) {
    return std::shared_ptr<TorrentSession>(new TorrentSession(std::move(meta), std::move(outputDir), std::move(selected)));
}

TorrentSession::TorrentSession(TorrentMeta meta, QString outputDir, QSet<QString> selected)
    : _meta(std::move(meta)), _outputDir(std::move(outputDir)), _selected(std::move(selected)), _peerId(MetadataFetcher::genPeerId()),
      _lastTick(Clock::monotonicMs()) {}

TorrentSession::~TorrentSession() {
    // Peers that outlive us (a connect still running) must not call back into a session that is gone.
    for (auto &entry : _peers) {
        entry.peer->onClose = nullptr;
        entry.peer->close();
    }
}

// ---- figures ----

qint64 TorrentSession::downloadedBytes() const { return _pieces ? _pieces->downloadedBytes() : 0; }

qint64 TorrentSession::wantedBytes() const { return _pieces ? _pieces->wantedBytes() : 0; }

double TorrentSession::progressPercent() const {
    const qint64 wanted = wantedBytes();
    if (wanted == 0) return 100;
    return std::clamp(double(downloadedBytes()) / double(wanted) * 100.0, 0.0, 100.0);
}

qint64 TorrentSession::etaSeconds() const {
    if (_speed < 1) return -1;
    const qint64 remaining = wantedBytes() - downloadedBytes();
    if (remaining < 1) return 0;
    return remaining / _speed;
}

int TorrentSession::openPeers() const {
    int n = 0;
    for (const auto &entry : _peers)
        if (!entry.peer->isClosed()) ++n;
    return n;
}

int TorrentSession::peerCount() const { return openPeers(); }

int TorrentSession::utpPeerCount() const {
    int n = 0;
    for (const auto &entry : _peers)
        if (!entry.peer->isClosed() && entry.peer->isUtp()) ++n;
    return n;
}

int TorrentSession::seedCount() const {
    int n = 0;
    for (const auto &entry : _peers) {
        if (entry.peer->isClosed()) continue;
        const auto &has = entry.peer->hasPiece();
        if (std::all_of(has.begin(), has.end(), [](bool b) { return b; })) ++n;
    }
    return n;
}

int TorrentSession::failedCount() const {
    const qint64 now = Clock::monotonicMs();
    return int(std::count_if(_retry.cbegin(), _retry.cend(), [now](const Retry &r) { return r.at > now; }));
}

int TorrentSession::hashFailures() const { return _pieces ? _pieces->hashFailures() : 0; }

std::pair<int, int> TorrentSession::requestsOf(const QString &address) const {
    for (const auto &entry : _peers)
        if (!entry.peer->isClosed() && entry.peer->address() == address)
            return {int(entry.keys.size()), depthOf(entry)};
    return {0, 0};
}

void TorrentSession::emitUpdate() {
    // The owner may let go of the session from its callback.
    auto keep = shared_from_this();
    if (onUpdate) onUpdate(*this);
}

// ---- start, pause, resume, stop ----

QCoro::Task<void> TorrentSession::start() {
    auto self = shared_from_this();
    auto run = doStart();
    co_await std::move(run);
}

QCoro::Task<void> TorrentSession::doStart() {
    auto self = shared_from_this();
    if (_started || _stopped) co_return;
    _started = true;

    // 1. The files. A stop while they are being opened closes them again (stop queues the close
    // behind the opening on the writer's chain).
    _writer = std::make_shared<FileWriter>(_meta, _outputDir);
    // What the selected files still lack must fit on the disk: said before the first byte, not
    // when the disk fills at 60 %.
    qint64 missing = 0;
    qint64 selectedBytes = 0;
    for (const TorrentFileEntry &entry : _meta.files) {
        if (entry.pad || !_selected.contains(entry.path)) continue;
        selectedBytes += entry.length;
        missing += std::max<qint64>(0, entry.length - file_io::allocatedBytes(_writer->fullPath(entry.path)));
    }
    file_io::requireFreeSpace(_outputDir, missing, selectedBytes);
    try {
        auto preparing = _writer->prepare(_selected);
        co_await std::move(preparing);
    } catch (...) {
        // Files opened before the failure are closed; the failure is the start's.
        detach(_writer->close(), QStringLiteral("torrent: close after a failed start"));
        throw;
    }
    if (_stopped) co_return;

    // 2, 3. The pieces, with those the resume file holds.
    std::weak_ptr<TorrentSession> weak = self;
    _pieces = std::make_shared<PieceManager>(_meta, _writer, _selected);
    _pieces->setOnChecked([weak](int piece, bool good, const PieceManager::BlockHash &blockHash) {
        if (auto s = weak.lock()) s->onPieceChecked(piece, good, blockHash);
    });
    if (const auto bits = _writer->readResume(_meta.infoHash)) {
        _pieces->applyResume(*bits);
    } else {
        // The resume file says from the start that these files are this torrent's, so that a
        // crash before the first verified piece still finds its place again.
        ++_resumeWrites;
        detach(_writer->writeResume(_meta.infoHash, _pieces->resumeBits()), QStringLiteral("torrent: resume file"));
    }
    _resumedBytes = _pieces->downloadedBytes();
    _open.assign(size_t(_meta.pieceCount()), nullptr);

    // 4. Nothing left to fetch.
    if (_pieces->isComplete()) {
        auto finishing = finish(self);
        co_await std::move(finishing);
        co_return;
    }

    // 5. Timers.
    _tickTimer = std::make_unique<ClockTimer>();
    QObject::connect(_tickTimer.get(), &ClockTimer::timeout, [weak]() {
        if (auto s = weak.lock()) s->tick();
    });
    _tickTimer->start(kTickPeriod);
    _announceTimer = std::make_unique<ClockTimer>();
    QObject::connect(_announceTimer.get(), &ClockTimer::timeout, [weak]() {
        if (auto s = weak.lock()) detach(announceRound(s), QStringLiteral("torrent: announce round"));
    });
    _announceTimer->start(kAnnouncePeriod);

    // 6. uTP: without its socket the session runs on TCP alone.
    _utp = std::make_unique<UtpMultiplexer>();
    if (!_utp->start()) _utp.reset();

    // 7. The DHT, not waited for; none for a private torrent.
    if (!_meta.isPrivate) {
        _dht = std::make_unique<Dht>(_meta.infoHash, [weak](const QStringList &addresses) {
            if (auto s = weak.lock()) s->addPeers(addresses);
        });
        detach(_dht->start(), QStringLiteral("torrent: DHT lookup"));
    }

    // 8. The first announce round.
    auto announcing = announceRound(self);
    co_await std::move(announcing);
}

void TorrentSession::pause() { _paused = true; }

void TorrentSession::resume() {
    if (!_paused) return;
    _paused = false;
    auto keep = shared_from_this();
    std::vector<std::shared_ptr<Peer>> peers;
    for (const auto &entry : _peers) peers.push_back(entry.peer);
    for (const auto &peer : peers) schedule(peer.get());
    if (openPeers() < kMaxPeers) connectMore();
}

void TorrentSession::stopTimers() {
    if (_tickTimer) _tickTimer->stop();
    if (_announceTimer) _announceTimer->stop();
}

void TorrentSession::closeAllPeers() {
    std::vector<std::shared_ptr<Peer>> peers;
    for (const auto &entry : _peers) peers.push_back(entry.peer);
    for (const auto &peer : peers) peer->close();
    _peers.clear();
    _peerAddresses.clear();
    _requests.clear();
    std::fill(_open.begin(), _open.end(), nullptr);
    _openBytes = 0;
}

void TorrentSession::stop() {
    if (_stopped) return;
    _stopped = true;
    auto keep = shared_from_this();
    stopTimers();
    if (_dht) _dht->stop();
    if (_utp) _utp->stop();
    closeAllPeers();
    if (_resumeDirty && _pieces) {
        _resumeDirty = false;
        detach(_writer->writeResume(_meta.infoHash, _pieces->resumeBits()), QStringLiteral("torrent: resume file"));
    }
    if (_writer) detach(_writer->close(), QStringLiteral("torrent: close files"));
}

void TorrentSession::fail(const QString &text) {
    if (_stopped || _finished) return;
    _failure = text;
    _speed = 0;
    stop();
    emitUpdate();
}

QCoro::Task<void> TorrentSession::finish(std::shared_ptr<TorrentSession> self) {
    if (self->_finished || self->_stopped) co_return;
    self->_finished = true;
    self->_speed = 0;
    // A finished torrent lacks nothing: its last report says finished, not an error of the way.
    self->_error.reset();
    self->stopTimers();
    if (self->_dht) self->_dht->stop();
    if (self->_utp) self->_utp->stop();
    self->closeAllPeers();
    self->_resumeDirty = false;
    auto saving = self->_writer->writeResume(self->_meta.infoHash, self->_pieces->resumeBits());
    co_await std::move(saving);
    auto closing = self->_writer->close();
    co_await std::move(closing);
    // Stopped meanwhile: stop does not report.
    if (!self->_stopped) self->emitUpdate();
}

// ---- peers ----

QCoro::Task<void> TorrentSession::announceRound(std::shared_ptr<TorrentSession> self) {
    if (self->_stopped || self->_paused || self->_finished) co_return;
    const qint64 left = std::max<qint64>(0, self->wantedBytes() - self->downloadedBytes());
    std::vector<QCoro::Task<void>> asks;
    // The refusals of this round, in the trackers' order.
    auto refusals = std::make_shared<std::vector<std::optional<QString>>>(size_t(self->_meta.trackers.size()));
    for (qsizetype t = 0; t < self->_meta.trackers.size(); ++t) {
        const QString &url = self->_meta.trackers[t];
        ++self->_announcesMade;
        asks.push_back([](std::shared_ptr<TorrentSession> s, QString url, qint64 left,
                          std::shared_ptr<std::vector<std::optional<QString>>> refusals, size_t t) -> QCoro::Task<void> {
            auto announcing = Tracker::announceReply(s->_meta.infoHash, left, s->_peerId, url);
            const Tracker::Reply reply = co_await std::move(announcing);
            (*refusals)[t] = reply.refused;
            for (const QString &address : reply.peers) {
                if (s->_knownSet.contains(address)) {
                    s->listedAgain(address);
                    continue;
                }
                s->_knownSet.insert(address);
                s->_known.append(address);
            }
        }(self, url, left, refusals, size_t(t)));
    }
    for (auto &ask : asks) co_await std::move(ask);
    if (self->_stopped || self->_finished) co_return;
    self->connectMore();
    if (!self->_stopped && self->openPeers() == 0 && self->_known.isEmpty() && !self->_meta.trackers.isEmpty() &&
        self->_announcesMade >= self->_meta.trackers.size()) {
        // A tracker that refused the torrent says so (with its reason when it gave one), rather than
        // that no peer could be found.
        const auto refused = std::find_if(refusals->cbegin(), refusals->cend(), [](const auto &r) { return r.has_value(); });
        self->_error = refused != refusals->cend() ? kTrackerRefused : kTrackerFailed;
        self->_trackerRefusal = refused != refusals->cend() ? **refused : QString();
        self->emitUpdate();
    } else if (self->_error == kTrackerRefused &&
               std::none_of(refusals->cbegin(), refusals->cend(), [](const auto &r) { return r.has_value(); })) {
        // The trackers took the torrent this time (peers are listed): the refusal is old news.
        self->_error.reset();
        self->_trackerRefusal.clear();
        self->emitUpdate();
    }
}

void TorrentSession::listedAgain(const QString &address) {
    // Listed again since it went away: a seed that came back is tried at once, whatever its back-off.
    const auto retry = _retry.find(address);
    if (retry == _retry.end() || _banned.contains(address)) return;
    retry->at = std::min(retry->at, Clock::monotonicMs());
}

void TorrentSession::addPeers(const QStringList &addresses) {
    bool fresh = false;
    for (const QString &address : addresses) {
        if (_knownSet.contains(address)) {
            const auto retry = _retry.constFind(address);
            if (retry != _retry.cend() && retry->at > Clock::monotonicMs()) fresh = true;
            listedAgain(address);
            continue;
        }
        _knownSet.insert(address);
        _known.append(address);
        fresh = true;
    }
    if (fresh && !_paused) connectMore();
}

QCoro::Task<void> TorrentSession::_announceRound() {
    auto round = announceRound(shared_from_this());
    co_await std::move(round);
}

void TorrentSession::connectMore() {
    if (_stopped || _paused || _finished || !_pieces) return;
    auto self = shared_from_this();
    // Walked over a copy: a failed attempt may close and connect again from inside the walk.
    const QStringList known = _known;
    const qint64 now = Clock::monotonicMs();
    for (const QString &address : known) {
        if (_stopped || _paused || _finished) return;
        if (openPeers() + _connecting.size() >= kMaxPeers || _connecting.size() >= kMaxConnecting) return;
        if (_connecting.contains(address) || _peerAddresses.contains(address) || _banned.contains(address)) continue;
        if (const auto retry = _retry.constFind(address); retry != _retry.cend() && retry->at > now) continue;
        const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
        if (colon <= 0) continue;
        bool ok = false;
        const uint port = address.mid(colon + 1).toUInt(&ok);
        if (!ok || port == 0 || port > 65535) continue;
        detach(connectTo(self, address, address.left(colon), quint16(port)), QStringLiteral("torrent: connect"));
    }
}

QCoro::Task<void> TorrentSession::connectTo(std::shared_ptr<TorrentSession> self, QString address, QString host,
                                            quint16 port) {
    self->_connecting.insert(address);
    auto peer = Peer::create(host, port, self->_meta.infoHash, self->_peerId, self->_meta.pieceCount(),
                             self->_utp.get());
    std::weak_ptr<TorrentSession> weak = self;
    peer->onUnchoke = [weak](Peer *p) {
        if (auto s = weak.lock()) s->schedule(p);
    };
    peer->onHave = [weak](Peer *p) {
        if (auto s = weak.lock()) s->schedule(p);
    };
    peer->onChoke = [weak](Peer *p) {
        if (auto s = weak.lock()) s->releasePeerRequests(p);
    };
    peer->onBlock = [weak](Peer *p, quint32 index, quint32 offset, const QByteArray &block) {
        if (auto s = weak.lock())
            detach(onBlock(s, p->shared_from_this(), index, offset, block), QStringLiteral("torrent: block"));
    };
    peer->onClose = [weak](Peer *p) {
        if (auto s = weak.lock()) s->onPeerClosed(p);
    };
    bool connected = false;
    try {
        auto connecting = peer->connect();
        co_await std::move(connecting);
        connected = true;
    } catch (...) {
    }
    self->_connecting.remove(address);
    if (!connected) {
        // Its close counts the failure (once per peer).
        peer->close();
        co_return;
    }
    if (self->_stopped || self->_finished || peer->isClosed()) {
        peer->close();
        co_return;
    }
    self->_peers.push_back(PeerEntry{peer, {}});
    self->_peerAddresses.insert(address);
    if (self->_error) {
        self->_error.reset();
        self->emitUpdate();
    }
}

TorrentSession::PeerEntry *TorrentSession::entryOf(const Peer *peer) {
    for (auto &entry : _peers)
        if (entry.peer.get() == peer) return &entry;
    return nullptr;
}

void TorrentSession::onPeerClosed(Peer *peer) {
    auto keep = shared_from_this();
    const QString address = peer->address();
    _connecting.remove(address);
    releasePeerRequests(peer);
    bool gaveBlock = false;
    const auto it = std::find_if(_peers.begin(), _peers.end(), [peer](const PeerEntry &e) { return e.peer.get() == peer; });
    if (it != _peers.end()) {
        gaveBlock = it->gaveBlock;
        _peers.erase(it);
        _peerAddresses.remove(address);
    }
    // A seed that went away may come back: its address is tried again later, sooner when it was
    // of use.
    if (!_banned.contains(address)) retryLater(address, gaveBlock);
    if (!_stopped && !_paused && !_finished) connectMore();
}

void TorrentSession::retryLater(const QString &address, bool reset) {
    Retry &retry = _retry[address];
    if (reset) retry.failures = 0;
    const qint64 wait = std::min<qint64>(kRetryLongest.count(), kRetryFirst.count() << std::min(retry.failures, 10));
    ++retry.failures;
    retry.at = Clock::monotonicMs() + wait;
}

bool TorrentSession::anotherCanTake(int piece, const Peer *peer) const {
    const PieceRequests *open = openOf(piece);
    return std::any_of(_peers.cbegin(), _peers.cend(), [&](const PeerEntry &e) {
        const Peer &other = *e.peer;
        return &other != peer && !other.isClosed() && !other.peerChoking() && size_t(piece) < other.hasPiece().size() &&
               other.hasPiece()[size_t(piece)] && !(open && open->failedBy.contains(other.address()));
    });
}

bool TorrentSession::senderMayRetry(int piece, const Peer &peer) const {
    const PieceRequests *open = openOf(piece);
    if (!open) return true;
    const auto failed = open->failedBy.constFind(peer.address());
    if (failed == open->failedBy.cend()) return true;
    // Any other peer that can take it comes first.
    if (anotherCanTake(piece, &peer)) return false;
    // While another open peer has it (choking us for now) the sender waits the long back-off; when
    // none has it, it is the only way to the piece and is asked again after a few seconds.
    const bool another = std::any_of(_peers.cbegin(), _peers.cend(), [&](const PeerEntry &e) {
        const Peer &other = *e.peer;
        return &other != &peer && !other.isClosed() && size_t(piece) < other.hasPiece().size() &&
               other.hasPiece()[size_t(piece)] && !open->failedBy.contains(other.address());
    });
    const int shift = std::clamp(failed->failures - 1, 0, 10);
    const qint64 wait = another ? std::min<qint64>(kRetryLongest.count(), kBadPieceRetryFirst.count() << shift)
                                : std::min<qint64>(kLoneRetryLongest.count(), kLoneRetryFirst.count() << shift);
    return Clock::monotonicMs() - failed->at >= wait;
}

bool TorrentSession::onlyRefetchesLeft() const {
    bool any = false;
    const int count = _meta.pieceCount();
    for (int i = _cursor; i < count; ++i) {
        if (!_pieces->isWanted(i) || _pieces->have(i)) continue;
        const PieceRequests *open = openOf(i);
        if (!open || (open->failedBy.isEmpty() && open->suspects.isEmpty())) return false;
        const bool held = std::any_of(_peers.cbegin(), _peers.cend(), [i](const PeerEntry &e) {
            return !e.peer->isClosed() && size_t(i) < e.peer->hasPiece().size() && e.peer->hasPiece()[size_t(i)];
        });
        if (!held) return false;
        any = true;
    }
    return any;
}

bool TorrentSession::nothingToAsk() const {
    const int count = _meta.pieceCount();
    for (int i = _cursor; i < count; ++i) {
        if (!_pieces->isWanted(i) || _pieces->have(i)) continue;
        const PieceRequests *open = openOf(i);
        for (const PeerEntry &e : _peers) {
            const Peer &peer = *e.peer;
            if (peer.isClosed() || size_t(i) >= peer.hasPiece().size() || !peer.hasPiece()[size_t(i)]) continue;
            if (!open || senderMayRetry(i, peer)) return false;
        }
    }
    return true;
}

void TorrentSession::ban(const QString &address) {
    if (_banned.contains(address)) return;
    _banned.insert(address);
    _retry.remove(address);
    std::vector<std::shared_ptr<Peer>> peers;
    for (const auto &entry : _peers)
        if (entry.peer->address() == address) peers.push_back(entry.peer);
    for (const auto &peer : peers) peer->close();
}

// A piece checked: every peer that had a hand in a good one gains trust. A bad piece that one peer
// sent alone costs that peer trust: dropped when it falls to kTrustDropped or never sent anything
// good (but for the first bad piece of a peer that is the only open one with it), else the piece
// goes to other peers first and to it again only after a back-off. When
// several peers sent a bad piece, the SHA-1 of every block is kept with its sender and the piece is
// fetched again from one peer alone (one that had no hand in it, when there is one); once a copy
// verifies, every sender of a block that differs from it is dropped. So a liar is found without
// dropping the honest peers it shared pieces with, and a lone seed with one bad piece on its disk
// still delivers every other one.
void TorrentSession::onPieceChecked(int piece, bool good, const std::function<QByteArray(int)> &blockHash) {
    PieceRequests *open = openOf(piece);
    if (!open) return;
    PieceRequests &requests = *open;
    QSet<QString> senders;
    for (const QString &address : requests.sender)
        if (!address.isEmpty()) senders.insert(address);
    QStringList liars;
    if (good) {
        for (const QString &address : senders) {
            _trust[address] += kTrustGood;
            _proven.insert(address);
        }
        for (size_t b = 0; b < requests.evidence.size(); ++b) {
            const auto &[address, hash] = requests.evidence[b];
            if (!address.isEmpty() && blockHash(int(b)) != hash && !liars.contains(address)) liars << address;
        }
    } else {
        if (senders.size() == 1) {
            const QString &sender = *senders.cbegin();
            int &trust = _trust[sender];
            trust += kTrustBad;
            // Its first bad piece does not drop a peer that is the only open one with that piece
            // (a lone seed whose first or only piece came spoiled once): it is asked again after
            // the short wait, and its next bad piece is judged by the rules below.
            const bool onlyWay = !_spared.contains(sender) && std::none_of(_peers.cbegin(), _peers.cend(), [&](const PeerEntry &e) {
                                     const Peer &other = *e.peer;
                                     return !other.isClosed() && other.address() != sender && size_t(piece) < other.hasPiece().size() &&
                                            other.hasPiece()[size_t(piece)];
                                 });
            if (onlyWay) _spared.insert(sender);
            if (!onlyWay && (!_proven.contains(sender) || trust <= kTrustDropped)) {
                liars << sender;
            } else {
                BadCopy &bad = requests.failedBy[sender];
                ++bad.failures;
                bad.at = Clock::monotonicMs();
            }
        } else {
            requests.evidence.assign(requests.sender.size(), {});
            for (size_t b = 0; b < requests.sender.size(); ++b)
                if (!requests.sender[b].isEmpty()) requests.evidence[b] = {requests.sender[b], blockHash(int(b))};
            requests.suspects.unite(senders);
        }
        std::fill(requests.sender.begin(), requests.sender.end(), QString());
        requests.exclusive.clear();
        // Every block is wanted again.
        requests.hint = 0;
    }
    // Dropping closes peers, which walks the requests: nothing of `requests` is used after this.
    for (const QString &address : liars) ban(address);
}

int TorrentSession::inFlight(const PeerEntry &entry) {
    // A request that expired is still out at the peer, which counts it until it answers or chokes:
    // a peer that sends nothing gets nothing more to hold.
    return std::max(entry.peer->inflight(), int(entry.keys.size()));
}

int TorrentSession::depthOf(const PeerEntry &entry) const {
    const int allowed = entry.peer->maxRequests() > 0 ? entry.peer->maxRequests() : kDefaultPeerRequests;
    const qint64 window = entry.rate * kRequestWindow.count() / 1000 / kBlockSize;
    // What the peer takes counts above all: requests past it would be dropped and wait for expiry.
    return int(std::min<qint64>(allowed, std::max<qint64>(kRequestsPerPeer, window)));
}

void TorrentSession::forgetRequest(quint64 key, const Peer *peer) {
    const int piece = int(key >> 32);
    const int block = int(key & 0xffffffffu);
    PieceRequests *open = openOf(piece);
    if (!open || block >= int(open->at.size())) return;
    const size_t b = size_t(block);
    if (open->second[b] == peer) {
        open->second[b] = nullptr;
        return;
    }
    if (open->owner[b] == peer && open->second[b]) {
        open->owner[b] = std::exchange(open->second[b], nullptr);
        return;
    }
    open->at[b] = -1;
    open->owner[b] = nullptr;
    open->second[b] = nullptr;
    open->hint = std::min(open->hint, block);
}

void TorrentSession::releasePeerRequests(Peer *peer) {
    PeerEntry *entry = entryOf(peer);
    if (!entry) return;
    for (const quint64 key : entry->keys) forgetRequest(key, peer);
    entry->keys.clear();
}

void TorrentSession::cancel(PeerEntry &entry, quint64 key) {
    const int piece = int(key >> 32);
    const qint64 offset = qint64(key & 0xffffffffu) * kBlockSize;
    const qint64 length = std::min<qint64>(kBlockSize, _meta.pieceSize(piece) - offset);
    entry.keys.erase(key);
    entry.peer->sendCancel(quint32(piece), quint32(offset), quint32(length));
}

bool TorrentSession::PeerEntry::mayTake() const { return !snubbed && !peer->isClosed() && !peer->peerChoking(); }

bool TorrentSession::anotherSentSince(const PeerEntry &entry, qint64 since) const {
    return std::any_of(_peers.cbegin(), _peers.cend(), [&](const PeerEntry &e) {
        return &e != &entry && e.mayTake() && e.lastBlockAt > since;
    });
}

bool TorrentSession::anotherTakes(const PeerEntry &entry) const {
    const qint64 now = Clock::monotonicMs();
    return std::any_of(_peers.cbegin(), _peers.cend(), [&](const PeerEntry &e) {
        return &e != &entry && e.mayTake() &&
               (inFlight(e) == 0 || now - std::max(e.quietSince, e.peer->pieceBytesAt()) < kSnubAfter.count());
    });
}

void TorrentSession::snubQuietPeers() {
    const qint64 now = Clock::monotonicMs();
    std::vector<std::shared_ptr<Peer>> quiet;
    // Another peer takes its blocks: one that sends, or one that has nothing in flight and has a
    // piece of them (blocks held by two silent peers would otherwise stay out of its reach).
    std::vector<const PeerEntry *> idle;
    for (const PeerEntry &e : _peers)
        if (e.mayTake() && inFlight(e) == 0) idle.push_back(&e);
    const auto idleTaker = [&](const PeerEntry &entry) {
        return std::any_of(idle.cbegin(), idle.cend(), [&](const PeerEntry *e) {
            if (e == &entry) return false;
            const auto &has = e->peer->hasPiece();
            return std::any_of(entry.keys.cbegin(), entry.keys.cend(), [&](quint64 key) {
                const int piece = int(key >> 32);
                if (size_t(piece) >= has.size() || !has[size_t(piece)]) return false;
                const PieceRequests *open = openOf(piece);
                return !open || open->failedBy.isEmpty() || senderMayRetry(piece, *e->peer);
            });
        });
    };
    for (PeerEntry &entry : _peers) {
        // Bytes of a block still arriving count as sending.
        entry.quietSince = std::max(entry.quietSince, entry.peer->pieceBytesAt());
        if (entry.mayTake() && !entry.keys.empty() &&
            now - entry.quietSince >= kSnubAfter.count() && (anotherSentSince(entry, entry.quietSince) || idleTaker(entry)))
            quiet.push_back(entry.peer);
    }
    for (const auto &peer : quiet) {
        PeerEntry *entry = entryOf(peer.get());
        if (!entry) continue;
        entry->snubbed = true;
        ++_snubs;
        // Its requests are taken back and free for the others at once (another holder keeps its own).
        const std::vector<quint64> keys(entry->keys.begin(), entry->keys.end());
        for (const quint64 key : keys) {
            forgetRequest(key, peer.get());
            if (peer->isClosed()) break;
            if (PeerEntry *e = entryOf(peer.get())) cancel(*e, key);
        }
        if (PeerEntry *e = entryOf(peer.get())) e->keys.clear();
    }
}

bool TorrentSession::anotherTakerHas(int piece, const Peer *peer) const {
    return std::any_of(_peers.cbegin(), _peers.cend(), [&](const PeerEntry &e) {
        const Peer &other = *e.peer;
        return &other != peer && e.mayTake() &&
               size_t(piece) < other.hasPiece().size() && other.hasPiece()[size_t(piece)];
    });
}

std::optional<std::pair<int, int>> TorrentSession::nextBlock(const Peer *peer, bool onlyItsOwn) {
    const int count = _meta.pieceCount();
    while (_cursor < count && (_pieces->have(_cursor) || !_pieces->isWanted(_cursor))) ++_cursor;
    const qint64 now = Clock::monotonicMs();
    const qint64 expired = kRequestExpiry.count();
    const auto &has = peer->hasPiece();
    QString address;
    for (int i = _cursor; i < count; ++i) {
        if (size_t(i) >= has.size() || !has[size_t(i)] || !_pieces->isWanted(i) || _pieces->have(i)) continue;
        if (onlyItsOwn && anotherTakerHas(i, peer)) continue;
        PieceRequests *open = openOf(i);
        // Its sender of a bad copy comes after any other peer that can take it, and waits out its
        // back-off.
        if (open && !open->failedBy.isEmpty() && !senderMayRetry(i, *peer)) continue;
        if (!open) {
            // A new piece: only while the pieces being assembled stay within their memory.
            if (!_requests.empty() && _openBytes + _meta.pieceSize(i) > kMaxOpenPieceBytes) continue;
        } else if (!open->suspects.isEmpty()) {
            // A piece that failed its hash is fetched again by one peer alone, one that had no hand
            // in it when such a peer has it.
            if (address.isEmpty()) address = peer->address();
            const QString &exclusive = open->exclusive;
            if (!exclusive.isEmpty() && exclusive != address && _peerAddresses.contains(exclusive)) continue;
            if ((exclusive.isEmpty() || exclusive != address) && open->suspects.contains(address) &&
                std::any_of(_peers.cbegin(), _peers.cend(), [&](const PeerEntry &e) {
                    return e.peer.get() != peer && !e.peer->isClosed() && size_t(i) < e.peer->hasPiece().size() &&
                           e.peer->hasPiece()[size_t(i)] && !open->suspects.contains(e.peer->address());
                }))
                continue;
        }
        const int blocks = _pieces->blockCount(i);
        if (!open) {
            for (int b = 0; b < blocks; ++b)
                if (_pieces->wantBlock(i, b)) return std::make_pair(i, b);
            continue;
        }
        PieceRequests &requests = *open;
        for (int b = requests.hint; b < blocks; ++b) {
            const qint64 at = requests.at[size_t(b)];
            if (!_pieces->wantBlock(i, b) || (at >= 0 && now - at < expired)) {
                // Taken, for now: the search may start behind it next time.
                if (b == requests.hint) ++requests.hint;
                continue;
            }
            return std::make_pair(i, b);
        }
    }
    if (onlyItsOwn) return std::nullopt;
    return lostBlock(peer);
}

qint64 TorrentSession::lostAfterMs(const Peer *owner) {
    const PeerEntry *entry = entryOf(owner);
    if (!entry || entry->rate <= 0) return kRequestExpiry.count();
    const qint64 drain = qint64(inFlight(*entry)) * kBlockSize * 1000 / entry->rate;
    return std::clamp<qint64>(4 * drain, kLostAfter.count(), kRequestExpiry.count());
}

std::optional<std::pair<int, int>> TorrentSession::lostBlock(const Peer *peer) {
    const qint64 now = Clock::monotonicMs();
    const auto &has = peer->hasPiece();
    const int count = _meta.pieceCount();
    for (int i = _cursor; i < count; ++i) {
        PieceRequests *open = openOf(i);
        if (!open || size_t(i) >= has.size() || !has[size_t(i)] || _pieces->have(i)) continue;
        for (int b = 0; b < int(open->at.size()); ++b) {
            const qint64 at = open->at[size_t(b)];
            if (at < 0 || now - at < kLostAfter.count() || open->second[size_t(b)] || !_pieces->wantBlock(i, b)) continue;
            if (now - at >= lostAfterMs(open->owner[size_t(b)])) return std::make_pair(i, b);
        }
    }
    return std::nullopt;
}

std::vector<TorrentSession::Pick> TorrentSession::endgameBlocks(const Peer *peer, int most) {
    std::vector<Pick> picks;
    const auto &has = peer->hasPiece();
    const int count = _meta.pieceCount();
    QString address;
    for (int i = _cursor; i < count && int(picks.size()) < most; ++i) {
        PieceRequests *open = openOf(i);
        if (!open || size_t(i) >= has.size() || !has[size_t(i)] || _pieces->have(i)) continue;
        // A piece fetched again by one peer alone, or that this peer spoiled, is left to the rules
        // for bad pieces.
        if (!open->suspects.isEmpty()) continue;
        if (!open->failedBy.isEmpty()) {
            if (address.isEmpty()) address = peer->address();
            if (open->failedBy.contains(address)) continue;
        }
        for (int b = 0; b < int(open->at.size()) && int(picks.size()) < most; ++b) {
            const Peer *owner = open->owner[size_t(b)];
            if (open->at[size_t(b)] < 0 || !owner || owner == peer || open->second[size_t(b)] || !_pieces->wantBlock(i, b))
                continue;
            picks.push_back(Pick{i, b, true});
        }
    }
    return picks;
}

void TorrentSession::ask(Peer *peer, const Pick &pick) {
    const auto [piece, block, second] = pick;
    auto &requests = _requests[piece];
    _open[size_t(piece)] = &requests;
    if (requests.at.empty()) {
        const size_t blocks = size_t(_pieces->blockCount(piece));
        requests.at.assign(blocks, -1);
        requests.owner.assign(blocks, nullptr);
        requests.second.assign(blocks, nullptr);
        requests.sender.assign(blocks, QString());
        _openBytes += _meta.pieceSize(piece);
    }
    if (!requests.suspects.isEmpty() && !_peerAddresses.contains(requests.exclusive))
        requests.exclusive = peer->address();
    const quint64 key = keyOf(piece, block);
    const size_t b = size_t(block);
    if (second) {
        requests.second[b] = peer;
        ++_secondRequests;
    } else {
        // A request that ran out of time or looks lost belongs to the new peer now: the old
        // holders are told.
        for (Peer *old : {requests.owner[b], requests.second[b]})
            if (old && old != peer)
                if (PeerEntry *oldEntry = entryOf(old); oldEntry && oldEntry->keys.count(key)) cancel(*oldEntry, key);
        requests.at[b] = Clock::monotonicMs();
        requests.owner[b] = peer;
        requests.second[b] = nullptr;
    }
    // Telling the old holders may have closed peers: the entry is looked up again.
    PeerEntry *entry = entryOf(peer);
    if (!entry || peer->isClosed()) {
        forgetRequest(key, peer);
        return;
    }
    if (entry->keys.empty()) entry->quietSince = Clock::monotonicMs();
    entry->keys.insert(key);
    const qint64 offset = qint64(block) * kBlockSize;
    const qint64 length = std::min<qint64>(kBlockSize, _meta.pieceSize(piece) - offset);
    peer->sendRequest(quint32(piece), quint32(offset), quint32(length));
}

void TorrentSession::schedule(Peer *peer) {
    if (_stopped || _paused || _finished || !_pieces || peer->isClosed() || peer->peerChoking()) return;
    PeerEntry *entry = entryOf(peer);
    if (!entry) return;
    // A snubbed peer gets nothing that another peer could take while another can take it, only the
    // pieces no other such peer has (it is the only way to them); when every other peer is quiet
    // too (the one that sent may have gone silent in turn), it is all there is.
    bool onlyItsOwn = false;
    if (entry->snubbed) {
        if (anotherTakes(*entry)) {
            onlyItsOwn = true;
        } else {
            entry->snubbed = false;
            entry->quietSince = Clock::monotonicMs();
        }
    }
    while (inFlight(*entry) < depthOf(*entry) && !peer->isClosed()) {
        const auto next = nextBlock(peer, onlyItsOwn);
        if (!next) {
            if (onlyItsOwn) return;
            // The end game: blocks still out at one other peer are asked of this one too.
            const auto picks = endgameBlocks(peer, depthOf(*entry) - inFlight(*entry));
            for (const Pick &pick : picks) {
                ask(peer, pick);
                // Sending may have closed the peer, and with it its entry.
                entry = entryOf(peer);
                if (!entry || peer->isClosed()) return;
            }
            return;
        }
        ask(peer, Pick{next->first, next->second, false});
        entry = entryOf(peer);
        if (!entry) return;
    }
}

QCoro::Task<void> TorrentSession::onBlock(std::shared_ptr<TorrentSession> self, std::shared_ptr<Peer> peer,
                                          quint32 index, quint32 offset, QByteArray block) {
    if (self->_stopped || self->_finished || !self->_pieces) co_return;
    self->_receivedBytes += block.size();
    // Only the answer to a request of ours to this very peer is taken: anything else (a block
    // nobody asked for, one asked of another peer, a wrong length) would cost memory and time.
    PeerEntry *entry = self->entryOf(peer.get());
    const bool inRange = index < quint32(self->_meta.pieceCount()) && offset % kBlockSize == 0;
    const int piece = inRange ? int(index) : -1;
    const int number = int(offset / kBlockSize);
    const quint64 key = keyOf(piece, number);
    PieceRequests *open = self->openOf(piece);
    if (!entry || !open || !entry->keys.contains(key) || block.size() != self->_pieces->blockLength(piece, number)) {
        ++self->_droppedBlocks;
        if (entry && peer->lateAnswer()) {
            // The answer to a request we took back: the peer is not silent after all.
            entry->snubbed = false;
            entry->quietSince = Clock::monotonicMs();
            co_return;
        }
        // A few are late answers to requests a choke released or another peer took; a stream of
        // them is a flood.
        if (entry && ++entry->unasked > self->depthOf(*entry) + kUnaskedAllowance) self->ban(peer->address());
        co_return;
    }
    const qint64 now = Clock::monotonicMs();
    entry->keys.erase(key);
    entry->bytesThisTick += block.size();
    entry->gaveBlock = true;
    entry->snubbed = false;
    entry->quietSince = now;
    entry->lastBlockAt = now;
    {
        // The first answer counts: the other peer asked for it at the end is told.
        const size_t b = size_t(number);
        Peer *other = open->owner[b] == peer.get() ? open->second[b] : open->owner[b];
        open->at[b] = -1;
        open->owner[b] = nullptr;
        open->second[b] = nullptr;
        if (other && other != peer.get())
            if (PeerEntry *otherEntry = self->entryOf(other); otherEntry && otherEntry->keys.count(key))
                self->cancel(*otherEntry, key);
        // Cancelling may have closed peers: look the entries up again.
        entry = self->entryOf(peer.get());
        open = self->openOf(piece);
        if (!open) co_return;
    }
    open->sender[size_t(number)] = peer->address();
    self->_bytesThisTick += block.size();
    bool verified = false;
    try {
        auto adding = self->_pieces->addBlock(piece, qint64(offset), block);
        verified = co_await std::move(adding);
    } catch (const DiskFullError &e) {
        // The disk filled: said in the user's language with the folder (by the service).
        qDebug().noquote() << e.message();
        self->_diskFull = true;
        self->fail(e.message());
        co_return;
    } catch (const TorrentFileError &e) {
        // A piece that cannot be written (file gone, no right to write): the download cannot go on,
        // and the service says why in the user's language.
        qDebug().noquote() << e.message();
        self->_fileError = e.error();
        self->fail(e.message());
        co_return;
    } catch (const ZorbelError &e) {
        self->fail(e.message());
        co_return;
    }
    if (self->_stopped || self->_finished) co_return;
    if (verified) {
        if (self->_requests.erase(piece)) {
            self->_openBytes -= self->_meta.pieceSize(piece);
            self->_open[size_t(piece)] = nullptr;
        }
        self->pieceVerified();
        if (self->_pieces->isComplete()) {
            auto finishing = finish(self);
            co_await std::move(finishing);
            co_return;
        }
    }
    self->schedule(peer.get());
}

void TorrentSession::pieceVerified() {
    _resumeDirty = true;
    if (resumeDue()) writeResume();
}

bool TorrentSession::resumeDue() const {
    if (!_resumeDirty) return false;
    if (_piecesSaves == 0) return true;
    const qint64 wait = std::min<qint64>(kResumeEvery.count(), kFirstResumeEvery.count() << std::min(_piecesSaves - 1, 10));
    return Clock::monotonicMs() - _lastResumeSave >= wait;
}

void TorrentSession::writeResume() {
    _resumeDirty = false;
    _lastResumeSave = Clock::monotonicMs();
    ++_piecesSaves;
    ++_resumeWrites;
    detach(_writer->writeResume(_meta.infoHash, _pieces->resumeBits()), QStringLiteral("torrent: resume file"));
}

void TorrentSession::tick() {
    if (_stopped || _finished) return;
    auto keep = shared_from_this();
    const qint64 now = Clock::monotonicMs();
    const qint64 elapsed = now - _lastTick;
    _lastTick = now;
    _speed = elapsed < 1 ? _bytesThisTick : _bytesThisTick * 1000 / elapsed;
    _bytesThisTick = 0;
    for (auto &entry : _peers) {
        const qint64 rate = elapsed < 1 ? entry.bytesThisTick : entry.bytesThisTick * 1000 / elapsed;
        // Up at once, down gently: a peer that answers faster gets deeper requests from the next
        // tick on, one that slows down for a moment keeps most of its queue.
        entry.rate = std::max(rate, (3 * entry.rate + rate) / 4);
        entry.bytesThisTick = 0;
        entry.unasked = std::max(0, entry.unasked - kUnaskedForgiven);
    }
    // Verified pieces not yet in the resume file when no further piece came to write them.
    if (resumeDue()) writeResume();

    // Requests more than 120 s old may be asked of anyone.
    for (auto &[piece, requests] : _requests) {
        for (size_t b = 0; b < requests.at.size(); ++b) {
            const qint64 at = requests.at[b];
            if (at < 0 || now - at <= kRequestExpiry.count()) continue;
            for (Peer *holder : {requests.owner[b], requests.second[b]})
                if (holder)
                    if (PeerEntry *entry = entryOf(holder)) entry->keys.erase(keyOf(piece, int(b)));
            requests.at[b] = -1;
            requests.owner[b] = nullptr;
            requests.second[b] = nullptr;
            requests.hint = std::min(requests.hint, int(b));
        }
    }

    if (_paused) {
        emitUpdate();
        return;
    }
    if (openPeers() + _connecting.size() < kMaxPeers && !_known.isEmpty()) connectMore();
    snubQuietPeers();
    std::vector<std::shared_ptr<Peer>> peers;
    for (const auto &entry : _peers) peers.push_back(entry.peer);
    for (const auto &peer : peers) {
        const PeerEntry *entry = entryOf(peer.get());
        if (entry && !peer->peerChoking() && inFlight(*entry) < depthOf(*entry)) schedule(peer.get());
    }
    updateUnavailable();
    emitUpdate();
}

void TorrentSession::updateUnavailable() {
    if (_stopped || _finished || !_pieces) return;
    // Looked at only while nothing is out: then the walk over the missing pieces is rare.
    // Said while peers are open (or every address was dropped), not while one waits to be tried
    // again.
    const bool someone = openPeers() > 0 ||
                         std::all_of(_known.cbegin(), _known.cend(), [this](const QString &a) { return _banned.contains(a); });
    const bool idle = someone && _connecting.isEmpty() && !_known.isEmpty() &&
                      std::all_of(_peers.cbegin(), _peers.cend(), [](const PeerEntry &e) { return inFlight(e) == 0; });
    const qint64 now = Clock::monotonicMs();
    if (!idle) {
        _idleSince = -1;
    } else if (_idleSince < 0) {
        _idleSince = now;
    }
    // What is left are pieces that failed their hash, asked again of the open peers that have them:
    // said as such, not as pieces nobody has.
    if (onlyRefetchesLeft()) {
        if (!_error || _error == kPiecesUnavailable) _error = kPieceRefetching;
        return;
    }
    if (_error == kPieceRefetching) _error.reset();
    const bool unavailable = _idleSince >= 0 && now - _idleSince >= kUnavailableAfter.count() && nothingToAsk();
    if (unavailable && !_error) {
        _error = kPiecesUnavailable;
    } else if (!unavailable && _error == kPiecesUnavailable) {
        _error.reset();
    }
}

} // namespace zorbel
