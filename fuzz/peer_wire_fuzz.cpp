// The peer wire protocol's receive path: the handshake, message framing over arbitrary chunk
// boundaries, the length bound, and every message a peer can send (extension data included).

#include "services/torrent/peer.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"

using zorbel::Peer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zorbel::fuzz::app();
    if (size < 3) return 0;
    // Byte 0: the torrent's piece count (a small one, or one whose bitfield passes 1 MiB);
    // byte 1: the chunk size of the reads; byte 2 bit 0: start behind a valid handshake.
    const int pieceCount = data[0] == 255 ? 9'000'000 : data[0];
    const size_t chunk = size_t(data[1] % 64) + 1;
    const QByteArray infoHash(20, 'h');
    QByteArray in;
    if (data[2] & 1) in = zorbel::peerHandshake(infoHash, QByteArray(20, 'p'));
    in.append(reinterpret_cast<const char *>(data + 3), qsizetype(size - 3));

    auto peer = Peer::create("127.0.0.1", 6881, infoHash, QByteArray(20, 'o'), pieceCount);
    bool closed = false;
    auto check = [&](Peer *p) {
        if (closed) std::abort(); // no callback after the close
        if (p->inflight() < 0 || p->hasPiece().size() != size_t(pieceCount)) std::abort();
    };
    peer->onUnchoke = check;
    peer->onChoke = [&](Peer *p) {
        check(p);
        if (p->inflight() != 0 || !p->peerChoking()) std::abort();
    };
    peer->onHave = check;
    peer->onExtHandshake = [&](Peer *p) {
        check(p);
        if (p->utMetadataId() < 0 || p->utMetadataId() > 255) std::abort();
    };
    peer->onBlock = [&](Peer *p, quint32, quint32, const QByteArray &block) {
        check(p);
        if (quint64(block.size()) + 9 > p->messageBound()) std::abort();
    };
    peer->onMetadataPiece = [&](Peer *p, qint64, const QByteArray &) { check(p); };
    peer->onClose = [&](Peer *p) {
        check(p);
        closed = true;
    };
    for (qsizetype at = 0; at < in.size(); at += qsizetype(chunk)) {
        peer->sendRequest(0, 0, 16384);
        peer->receive(in.mid(at, qsizetype(chunk)));
    }
    if (closed != peer->isClosed()) std::abort();
    return 0;
}
