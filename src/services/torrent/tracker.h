#pragma once

// Asks one tracker for peers of a torrent: over HTTP(S) (BEP 3, compact replies of BEP 23) or UDP
// (BEP 15). An announce never fails: any failure gives an empty list.
//
// Every announce carries the event "started", uploaded and downloaded 0 and the port 6881; the
// reply's interval is not used; no scrape, no IPv6 peer lists, and a UDP request is sent once.
// Tracker answers are outside data: an HTTP body is read up to kMaxHttpReply bytes, UDP replies are
// taken only from the tracker's own address and port, with transaction ids from the secure random
// source.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/torrent/info_hash.h"

namespace zorbel {

class Tracker {
public:
    Tracker() = delete;

    static constexpr int kPort = 6881;
    static constexpr int kNumWant = 80;
    static constexpr std::chrono::milliseconds kHttpLimit{15000};
    static constexpr std::chrono::milliseconds kUdpTransactionLimit{10000};
    static constexpr std::chrono::milliseconds kLookupLimit{8000};
    static constexpr qint64 kMaxHttpReply = 1024 * 1024;
    static constexpr quint64 kUdpProtocolId = 0x41727101980ULL;

    // The longest refusal reason kept (outside text, shown to the user).
    static constexpr qsizetype kMaxReason = 200;

    // What one announce gave: peer addresses ("host:port"), possibly none, and when the tracker
    // refused the torrent ("failure reason" over HTTP, an error reply over UDP) its reason, "" when
    // it gave none that can be shown.
    struct Reply {
        QStringList peers;
        std::optional<QString> refused;
    };
    static QCoro::Task<Reply> announceReply(InfoHash infoHash, qint64 left, QByteArray peerId, QString url);
    // The peer addresses alone.
    static QCoro::Task<QStringList> announce(InfoHash infoHash, qint64 left, QByteArray peerId, QString url);

private:
    // The tracker's own steps. Tests and the fuzz targets reach the ones they check through one
    // friend, TrackerTestAccess (tests/services/torrent/tracker_test_access.h).
    friend class TrackerTestAccess;

    // Every byte as "%" and two lower-case hex digits.
    static QString _pct(QByteArrayView bytes);
    // The announce URL: the tracker's URL, "?" or "&", and the query.
    static QString _httpUrl(const QString &trackerUrl, QByteArrayView infoHash, QByteArrayView peerId, qint64 left);
    // Peers of a bencoded HTTP reply body: none for anything but a dictionary without
    // "failure reason".
    static QStringList _httpPeers(QByteArrayView body);
    // The "failure reason" of an HTTP reply body, when it has one.
    static std::optional<QString> _httpRefusal(QByteArrayView body);
    // A reason from outside as it may be shown: valid UTF-8 up to kMaxReason characters, control
    // characters as spaces, trimmed.
    static QString _shownReason(QByteArrayView bytes);
    // Every whole 6 bytes: an IPv4 address and a big-endian port; port 0 dropped.
    static QStringList _compactPeers(QByteArrayView bytes);
    static QByteArray _connectRequest(quint32 transactionId);
    static QByteArray _announceRequest(const QByteArray &connectionId, quint32 transactionId, const QByteArray &infoHash,
                                       const QByteArray &peerId, qint64 left, quint32 key);
    // Peers of a UDP announce reply; none unless it has 20 bytes or more and the action 1.
    static QStringList _udpPeers(QByteArrayView reply);
    // The UDP port of a tracker URL: its own, or 80.
    static int _udpPort(const QUrl &url);

    static QCoro::Task<Reply> _http(InfoHash infoHash, qint64 left, QByteArray peerId, QString url);
    static QCoro::Task<Reply> _udp(InfoHash infoHash, qint64 left, QByteArray peerId, QString url);
};

} // namespace zorbel
