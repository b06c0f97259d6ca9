// The readers of HTTP/1.1 answers off a connection: the head and the chunked transfer coding.
//
// Input: the first byte picks how the rest is cut into the pieces the decoder is fed; the rest is
// read as a head and, after it (or from the start when it is none), as a chunked body.

#include "core/http1.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace zorbel::http1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const qsizetype step = 1 + data[0] % 64;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    const HeadResult head = parseHead(bytes, 4096);
    if (head.complete() && head.failed()) std::abort();
    qsizetype at = 0;
    if (head.complete()) {
        if (head.head->length <= 0 || head.head->length > bytes.size() || head.head->status < 100 || head.head->status > 999)
            std::abort();
        (void)hasToken(field(*head.head, "connection"), "close");
        at = head.head->length;
    }

    ChunkedDecoder decoder(256, 1024);
    QByteArray out;
    qsizetype used = 0;
    while (at + used < bytes.size() && !decoder.finished() && !decoder.failed()) {
        const qsizetype piece = std::min(step, bytes.size() - at - used);
        const qsizetype n = decoder.feed(QByteArrayView(bytes).sliced(at + used, piece), out);
        if (n < 0 || n > piece) std::abort();
        if (n < piece && !decoder.finished() && !decoder.failed()) std::abort(); // stops only at its end
        used += n;
    }
    if (out.size() > bytes.size()) std::abort();
    return 0;
}
