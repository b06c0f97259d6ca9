#pragma once

// The one way tests and the fuzz targets reach inside Dht. Everything else a test does goes through
// the lookup's public operations and nodes on 127.0.0.1.
//
// It holds the steps a test drives on its own: a round, without waiting for the round timer; the
// get_peers query; and the receive path for a datagram of the test's, after the wait for its reply.
//
//     inside(dht).round();
//     inside(dht).awaitReply(key, transactionId);
//     inside(dht).onDatagram(bytes, address, port);

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QString>

#include <utility>

#include "services/torrent/dht.h"

namespace zorbel {

class DhtTestAccess {
public:
    explicit DhtTestAccess(Dht &dht) : _dht(dht) {}

    void round() { _dht._round(); }
    static QByteArray getPeersQuery(QByteArrayView transactionId, QByteArrayView id, QByteArrayView infoHash) {
        return Dht::_getPeersQuery(transactionId, id, infoHash);
    }
    void awaitReply(const QString &key, QByteArray transactionId) { _dht._awaitReply(key, std::move(transactionId)); }
    void onDatagram(QByteArrayView data, const QHostAddress &from, quint16 port) { _dht._onDatagram(data, from, port); }

private:
    Dht &_dht;
};

// Found by argument-dependent lookup wherever a test holds a lookup.
inline DhtTestAccess inside(Dht &dht) { return DhtTestAccess(dht); }

} // namespace zorbel
