// The update manifest: the JSON the product site answers the update check with.

#include "core/json.h"
#include "desktop/update_checker.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    zorbel::Json manifest;
    try {
        // Text that is no JSON ends the run here. The calls below stand outside the try, so an
        // exception leaving them counts as a failure.
        manifest = zorbel::json::parse(bytes);
    } catch (const std::exception &) {
        return 0;
    }
    // The last version has a number too large for 64 bits.
    for (const char *running : {"0.0.1", "1.2.3", "99999999999999999999.1"}) {
        const auto info = zorbel::UpdateChecker::fromManifest(manifest, QString::fromLatin1(running));
        if (!info) continue;
        if (info->version.trimmed().isEmpty()) std::abort();
        // The setup part is optional. When present, its SHA-256 is 64 characters, as in hex, and a
        // size of 0 passes.
        if (info->setup && (info->setup->size < 0 || info->setup->sha256.size() != 64 || info->setup->url.isEmpty())) std::abort();
    }
    (void)zorbel::UpdateChecker::_isNewer(QString::fromUtf8(bytes.left(64)), QStringLiteral("1.2.3"));
    return 0;
}
