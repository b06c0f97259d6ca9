// The readers of response headers: the block as Qt hands it over (name and value per line) and the
// values the transfers trust (lengths, byte ranges, codings, validators).
//
// Input: header lines "name: value" separated by "\n".

#include "core/http_headers.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace zorbel::http_headers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QList<QPair<QByteArray, QByteArray>> pairs;
    for (const QByteArray &line : bytes.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0) continue;
        pairs.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed().replace('\r', '\n')});
    }
    const CollectedHeaders headers = collectHeaders(pairs);
    if (headers.lines.size() < pairs.size() || headers.map.size() > pairs.size()) std::abort();

    for (auto it = headers.map.cbegin(); it != headers.map.cend(); ++it) {
        const QString &value = it.value();
        if (const auto n = parseDecimal(value); n && *n < 0) std::abort();
        if (const auto n = parseContentLength(value); n && *n < 0) std::abort();
        if (const auto r = parseContentRange(value)) {
            if (r->first < 0 || r->first > r->last || r->length() < 1) std::abort();
            if (r->complete && r->last >= *r->complete) std::abort();
        }
        if (const auto n = completeLengthOf(value); n && *n < 0) std::abort();
        (void)isIdentityCoding(value);
        const QString validator = ifRangeValidator(value, value);
        if (validator.size() > value.size()) std::abort();
    }
    return 0;
}
