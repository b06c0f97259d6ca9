#pragma once

// The one way tests reach inside TorrentSession: the announce round, run at once instead of after
// the minute of the announce timer. Everything else a test does goes through the session's public
// operations and real peers on 127.0.0.1.
//
//     runSync(inside(*session).announceRound());

#include <qcoro/qcorotask.h>

#include "services/torrent/torrent_session.h"

namespace zorbel {

class TorrentSessionTestAccess {
public:
    explicit TorrentSessionTestAccess(TorrentSession &session) : _session(session) {}

    QCoro::Task<void> announceRound() { return _session._announceRound(); }

private:
    TorrentSession &_session;
};

// Found by argument-dependent lookup wherever a test holds a session.
inline TorrentSessionTestAccess inside(TorrentSession &session) { return TorrentSessionTestAccess(session); }

} // namespace zorbel
