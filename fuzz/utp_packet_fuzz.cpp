// uTP packets from a peer: the header and its extension chain, then a connection's receive path
// (acks, in-order delivery, the reorder buffer and its limits, FIN and RESET).

#include "services/torrent/utp.h"

#include <QByteArray>
#include <QHostAddress>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"

using zorbel::UtpConnection;
using zorbel::UtpHeader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zorbel::fuzz::app();
    const QByteArray in(reinterpret_cast<const char *>(data), qsizetype(size));
    // The input is a run of datagrams, each behind a 16-bit big-endian length.
    auto connection = std::make_shared<UtpConnection>(nullptr, QHostAddress::LocalHost, 6881, 1000);
    qsizetype at = 0;
    while (at + 2 <= in.size()) {
        const qsizetype n = (quint8(in[at]) << 8) | quint8(in[at + 1]);
        at += 2;
        const QByteArray datagram = in.mid(at, n);
        at += n;
        if (const auto h = UtpHeader::parse(datagram)) {
            if (h->payloadOffset < UtpHeader::kSize || h->payloadOffset > datagram.size()) std::abort();
            if (h->type != quint8(datagram[0]) >> 4) std::abort();
        } else if (datagram.size() >= UtpHeader::kSize) {
            std::abort();
        }
        connection->receiveDatagram(datagram);
        if (connection->reorderBytes() < 0 || connection->reorderBytes() > UtpConnection::kMaxReorderBytes)
            std::abort();
    }
    return 0;
}
