// The strict percent decoder reads names from servers (Content-Disposition) and from links.

#include "core/percent_decode.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto decoded = zorbel::tryPercentDecodeStrict(QString::fromUtf8(bytes));
    // Decoding never makes text longer than what it decodes.
    if (decoded && decoded->size() > QString::fromUtf8(bytes).size()) std::abort();
    try {
        (void)zorbel::decodeUtf8Strict(bytes);
    } catch (const zorbel::DecodeError &) {
    }
    return 0;
}
