// JSON from the sites the social readers talk to (Vimeo, Dailymotion, Twitter/X, Reddit): the
// capped ordered decoder and the typed reads the readers make of its tree; and the core's capped
// decoder itself under tight caps, with both JSON types it serves.

#include <QByteArray>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/outside_json.h"
#include "core/app_error.h"
#include "services/social/site_api.h"
#include "youtube_client/common/parsed_json.h"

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

// Nesting depth of a tree (a scalar is 0), and the most keys of one object in it.
template <class J>
void measure(const J &node, int level, int &depth, std::size_t &keys) {
    if (!node.is_structured()) return;
    depth = std::max(depth, level + 1);
    if (node.is_object()) keys = std::max(keys, node.size());
    for (const auto &child : node) measure(child, level + 1, depth, keys);
}

// Tight caps hold: a value within them, or a cap's text; and what passes them decodes as it does
// under the readers' own caps.
template <class J>
void checkTightCaps(const QByteArray &bytes, const std::optional<J> &roomy) {
    const outside_json::Caps tight{64, 4, 3};
    const auto d = outside_json::decode<J>(bytes, tight);
    if (d.value) {
        int depth = 0;
        std::size_t keys = 0;
        measure(*d.value, 0, depth, keys);
        if (depth > tight.depth || keys > tight.keys || !d.limit.isEmpty() || !d.syntaxError.isEmpty()) std::abort();
        if (!roomy || *roomy != *d.value) std::abort();
    } else if (d.limit.isEmpty() == d.syntaxError.isEmpty()) {
        std::abort(); // no value: exactly one reason
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    std::optional<Json> ordered;
    try {
        ordered = tryDecodeSiteJson(bytes);
        if (ordered) {
            walk(*ordered);
            // What was decoded reads back the same: members in their order, repeats merged.
            const QByteArray again = json::dump(*ordered);
            auto second = tryDecodeSiteJson(again);
            if (!second || json::dump(*second) != again) std::abort();
        }
    } catch (const ZorbelError &) {
    }
    std::optional<ParsedJson> hashed;
    try {
        hashed = tryParseOutsideJson(bytes);
    } catch (const ZorbelError &) {
    }
    checkTightCaps<Json>(bytes, ordered);
    checkTightCaps<ParsedJson>(bytes, hashed);
    return 0;
}
