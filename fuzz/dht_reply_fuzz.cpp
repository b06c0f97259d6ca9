// DHT datagrams: a reply to our get_peers query (transaction id "aa" from 127.0.0.1:6881) with
// "values" and "nodes", or anything else a node may send. Every address reported must be a dotted
// IPv4 address with a port from 1 to 65535, never reported twice, at most the cap per reply; the
// table grows only by whole 26-byte node entries.

#include "services/torrent/dht.h"
#include "services/torrent/dht_test_access.h"

#include <QByteArray>
#include <QSet>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"

using zorbel::Dht;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zorbel::fuzz::app();
    const QByteArray in(reinterpret_cast<const char *>(data), qsizetype(size));
    QSet<QString> seen;
    Dht dht(QByteArray(20, 'h'), [&](const QStringList &peers) {
        if (peers.isEmpty() || peers.size() > Dht::kMaxValuesPerReply) std::abort();
        for (const QString &p : peers) {
            if (seen.contains(p)) std::abort();
            seen.insert(p);
            const qsizetype colon = p.lastIndexOf(QLatin1Char(':'));
            bool ok = false;
            const int port = p.mid(colon + 1).toInt(&ok);
            if (colon <= 0 || !ok || port <= 0 || port > 65535) std::abort();
            if (p.left(colon).split(QLatin1Char('.')).size() != 4) std::abort();
        }
    });
    inside(dht).awaitReply(QStringLiteral("127.0.0.1:6881"), "aa");
    inside(dht).onDatagram(in, QHostAddress(QStringLiteral("127.0.0.1")), 6881);
    if (dht.nodeCount() > in.size() / 26) std::abort();
    // The id is taken once: the same datagram again changes nothing.
    const int nodes = dht.nodeCount();
    inside(dht).onDatagram(in, QHostAddress(QStringLiteral("127.0.0.1")), 6881);
    if (dht.nodeCount() != nodes) std::abort();
    return 0;
}
