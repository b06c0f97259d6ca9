#pragma once

// The one way tests and the fuzz targets reach inside Tracker. Everything else a test does goes
// through announce() and a tracker on 127.0.0.1.
//
// It holds the steps a test checks on its own because no announce shows every case of them: the
// escaping of the hashes, the announce URL, the UDP port of a tracker URL and the readers of the
// replies.
//
//     TrackerTestAccess::httpPeers(body);

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "services/torrent/tracker.h"

namespace zorbel {

class TrackerTestAccess {
public:
    static QString pct(QByteArrayView bytes) { return Tracker::_pct(bytes); }
    static QString httpUrl(const QString &trackerUrl, QByteArrayView infoHash, QByteArrayView peerId, qint64 left) {
        return Tracker::_httpUrl(trackerUrl, infoHash, peerId, left);
    }
    static int udpPort(const QUrl &url) { return Tracker::_udpPort(url); }

    // ---- the readers of the replies ---------------------------------------------------------------
    static QStringList httpPeers(QByteArrayView body) { return Tracker::_httpPeers(body); }
    static QStringList compactPeers(QByteArrayView bytes) { return Tracker::_compactPeers(bytes); }
    static QStringList udpPeers(QByteArrayView reply) { return Tracker::_udpPeers(reply); }
};

} // namespace zorbel
