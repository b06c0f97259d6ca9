/*
 * Decodes outside JSON under the header's caps and walks the resulting tree. Both public decoders
 * go through one helper, so a passed cap throws from either; they differ in how they answer a
 * syntax error.
 */
#include "services/social/site_api.h"

#include "core/outside_json.h"

namespace zorbel::social {

namespace {

outside_json::Decoded<Json> decode(QByteArrayView bytes) {
    auto decoded = outside_json::decode<Json>(bytes, {kSiteJsonBytes, kSiteJsonDepth, kSiteJsonKeys});
    if (!decoded.limit.isEmpty()) throw JsonTypeError(decoded.limit);
    return decoded;
}

} // namespace

Json decodeSiteJson(QByteArrayView bytes, const char *what) {
    auto d = decode(bytes);
    if (!d.value) throw JsonTypeError(QStringLiteral("%1 is no JSON (%2)").arg(QString::fromLatin1(what), d.syntaxError));
    return std::move(*d.value);
}

std::optional<Json> tryDecodeSiteJson(QByteArrayView bytes) { return decode(bytes).value; }

const Json *objectAt(const Json &root, std::initializer_list<const char *> path) {
    const Json *at = &root;
    for (const char *step : path) {
        // The holder is checked before its member is looked up, so in {"data", "video"} a text
        // under "data" fails and a missing "data" gives null.
        if (!at->is_object())
            throw JsonTypeError(QStringLiteral("\"%1\" is inside %2, not an object")
                                    .arg(QString::fromUtf8(step), QString::fromUtf8(at->type_name())));
        at = json::optObject(*at, step);
        if (!at) return nullptr;
    }
    return at;
}

} // namespace zorbel::social
