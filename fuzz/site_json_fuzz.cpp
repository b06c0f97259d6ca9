// JSON from the sites the social readers talk to (Vimeo, Dailymotion, Twitter/X, Reddit): the
// capped ordered decoder and the typed reads the readers make of its tree.

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "models/app_error.h"
#include "services/social/site_api.h"

using namespace zorbel;
using namespace zorbel::social;

namespace {

void walk(const Json &root) {
    try {
        if (const Json *files = objectAt(root, {"request", "files"})) {
            if (const Json *list = json::optArray(*files, "progressive"))
                for (const Json &r : *list) {
                    (void)wholeNumber(r, "height");
                    (void)json::optString(r, "url");
                }
        }
    } catch (const ZorbelError &) {
    }
    try {
        if (root.is_array() && !root.empty()) (void)objectAt(root.front(), {"data"});
        (void)wholeNumber(root, "duration");
        (void)json::optString(root, "title");
    } catch (const ZorbelError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        if (auto decoded = tryDecodeSiteJson(bytes)) {
            walk(*decoded);
            // What was decoded reads back the same: members in their order, repeats merged.
            const QByteArray again = json::dump(*decoded);
            auto second = tryDecodeSiteJson(again);
            if (!second || json::dump(*second) != again) std::abort();
        }
    } catch (const ZorbelError &) {
    }
    return 0;
}
