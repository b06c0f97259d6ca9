/*
 * Decodes JSON bytes under the size, depth and key caps, telling input that is no JSON (an empty
 * optional or a named error) from input past a cap.
 */
#include "youtube_client/common/parsed_json.h"

#include <QString>

#include "core/outside_json.h"
#include "youtube_client/common/errors.h"

namespace zorbel {

std::optional<ParsedJson> tryParseOutsideJson(QByteArrayView bytes) {
    auto decoded = outside_json::decode<ParsedJson>(bytes, {kMaxParsedJsonBytes, kMaxParsedJsonDepth, kMaxParsedJsonKeys});
    // Checked before the value, so that a cap that was hit never reads as plain non-JSON.
    if (!decoded.limit.isEmpty()) throw FormatException(decoded.limit);
    return std::move(decoded.value);
}

ParsedJson parseOutsideJson(QByteArrayView bytes, const char *what) {
    auto decoded = tryParseOutsideJson(bytes);
    if (!decoded) throw FormatException(QStringLiteral("%1 is no JSON").arg(QString::fromLatin1(what)));
    return std::move(*decoded);
}

} // namespace zorbel
