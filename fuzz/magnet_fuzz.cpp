// Magnet links: pasted by the user, handed over by the browser and by other programs (the
// magnet: scheme handler).

#include "services/torrent/magnet_link.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const zorbel::MagnetLink link = zorbel::MagnetLink::parse(text);
        // A link that reads holds a v1 info hash: 40 lower-case hex digits, and a name.
        const QString hex = link.infoHashHex();
        if (hex.size() != 40) std::abort();
        for (QChar c : hex)
            if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) std::abort();
        if (link.name.isEmpty()) std::abort();
    } catch (const zorbel::ZorbelError &) {
    }
    const QString hex = zorbel::base32ToHex(text);
    if (!hex.isEmpty() && hex.size() != 40) std::abort();
    return 0;
}
