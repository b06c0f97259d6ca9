#include "platform/loopback_peer.h"

#include <QFile>
#include <QList>

#include <cstring>

namespace zorbel {

namespace {

// The kernel prints an address as the hexadecimal of its bytes taken as host-order 32-bit words
// (one word for IPv4, four for IPv6), then ":" and the port in hexadecimal.
QByteArray kernelAddress(const QHostAddress &address, quint16 port) {
    QByteArray out;
    auto word = [&out](const unsigned char *bytes) {
        quint32 value;
        std::memcpy(&value, bytes, 4);
        out += QByteArray::number(value, 16).rightJustified(8, '0').toUpper();
    };
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) {
        unsigned char bytes[4] = {static_cast<unsigned char>(v4 >> 24), static_cast<unsigned char>(v4 >> 16),
                                  static_cast<unsigned char>(v4 >> 8), static_cast<unsigned char>(v4)};
        word(bytes);
    } else {
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        for (int i = 0; i < 16; i += 4) word(&v6.c[i]);
    }
    out += ':' + QByteArray::number(port, 16).rightJustified(4, '0').toUpper();
    return out;
}

} // namespace

std::optional<uid_t> findSocketOwner(const QByteArray &table, const QHostAddress &local, quint16 localPort,
                                     const QHostAddress &peer, quint16 peerPort) {
    const QByteArray want = kernelAddress(peer, peerPort);
    const QByteArray remote = kernelAddress(local, localPort);
    const QList<QByteArray> lines = table.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        if (fields.size() < 8) continue;
        if (fields[1].toUpper() != want || fields[2].toUpper() != remote) continue;
        bool ok = false;
        const qulonglong uid = fields[7].toULongLong(&ok);
        if (!ok) continue;
        return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> loopbackPeerOwner(const QHostAddress &local, quint16 localPort, const QHostAddress &peer,
                                      quint16 peerPort) {
    bool isV4 = false;
    peer.toIPv4Address(&isV4);
    // An IPv4 peer of an IPv4 socket is listed in tcp; a mapped or IPv6 one in tcp6.
    const bool plainV4 = isV4 && peer.protocol() == QAbstractSocket::IPv4Protocol;
    QFile file(plainV4 ? QStringLiteral("/proc/net/tcp") : QStringLiteral("/proc/net/tcp6"));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // The table is read whole: it is the kernel's, one line per socket of this namespace.
    return findSocketOwner(file.readAll(), local, localPort, peer, peerPort);
}

} // namespace zorbel
