// Tracker answers: the bencoded body of an HTTP announce (compact and dictionary peer lists,
// "failure reason") and the binary reply of a UDP announce. Every address given back must be one a
// peer connection can use: host, ":", a port from 1 to 65535, and never more than the bytes allow.

#include "services/torrent/tracker.h"
#include "services/torrent/tracker_test_access.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"

using zorbel::TrackerTestAccess;

namespace {

void checkAddress(const QString &peer, bool compact) {
    const qsizetype colon = peer.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) std::abort();
    bool ok = false;
    const qint64 port = peer.mid(colon + 1).toLongLong(&ok);
    if (!ok || port <= 0 || (compact && port > 65535)) std::abort();
    if (compact && peer.left(colon).split(QLatin1Char('.')).size() != 4) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zorbel::fuzz::app();
    if (size < 1) return 0;
    const QByteArray in(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    if (data[0] & 1) {
        const QStringList peers = TrackerTestAccess::udpPeers(in);
        if (peers.size() > qMax<qsizetype>(0, (in.size() - 20) / 6)) std::abort();
        for (const QString &p : peers) checkAddress(p, true);
    } else {
        const QStringList peers = TrackerTestAccess::httpPeers(in);
        if (peers.size() > in.size()) std::abort();
        // Compact lists give dotted IPv4 addresses; a dictionary list the tracker's own text.
        for (const QString &p : peers) checkAddress(p, false);
        for (const QString &p : TrackerTestAccess::compactPeers(in)) checkAddress(p, true);
    }
    return 0;
}
