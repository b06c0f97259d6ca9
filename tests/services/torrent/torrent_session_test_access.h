#pragma once

// The one way tests reach inside TorrentSession: the announce round, run at once instead of after
// the minute of the announce timer, and when a peer's block bytes last arrived (so that a test on the
// test's clock knows bytes sent in parts have landed before it moves time). Everything else a test does goes through the session's public
// operations and real peers on 127.0.0.1.
//
//     runSync(inside(*session).announceRound());

#include <qcoro/qcorotask.h>

#include "services/torrent/peer.h"
#include "services/torrent/torrent_session.h"

namespace zorbel {

class TorrentSessionTestAccess {
public:
    explicit TorrentSessionTestAccess(TorrentSession &session) : _session(session) {}

    QCoro::Task<void> announceRound() { return _session._announceRound(); }
    // When bytes of a piece message from the open peer at that address last arrived (-1: none).
    qint64 pieceBytesAt(const QString &address) const {
        for (const auto &entry : _session._peers)
            if (!entry.peer->isClosed() && entry.peer->address() == address) return entry.peer->pieceBytesAt();
        return -1;
    }

private:
    TorrentSession &_session;
};

// Found by argument-dependent lookup wherever a test holds a session.
inline TorrentSessionTestAccess inside(TorrentSession &session) { return TorrentSessionTestAccess(session); }

} // namespace zorbel
