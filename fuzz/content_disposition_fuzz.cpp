// The file name a server offers in Content-Disposition, through the path every transfer takes:
// the header reader, the strict percent decoder and the one file-name rule.

#include "core/file_names.h"
#include "core/http_headers.h"
#include "core/percent_decode.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace zorbel;

namespace {

// What every name given to the file system must be.
void checkName(const QString &name) {
    if (name.isEmpty()) return;
    if (name == QLatin1String(".") || name == QLatin1String("..")) std::abort();
    if (name.toUtf8().size() > file_names::kMaxNameBytes) std::abort();
    if (QString::fromUtf8(name.toUtf8()) != name) std::abort(); // every character has a UTF-8 form
    for (QChar c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F))
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString value = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto disposition = http_headers::dispositionName(value);
    if (disposition.repeated && disposition.found) std::abort();
    if (disposition.found) {
        if (disposition.found->isEmpty()) std::abort();
        const QString decoded = tryPercentDecodeStrict(*disposition.found).value_or(*disposition.found);
        checkName(file_names::safeName(decoded));
    }
    // The rule alone, on the raw text and with a small limit.
    checkName(file_names::safeName(value));
    if (file_names::safeName(value, 16).toUtf8().size() > 16) std::abort();
    return 0;
}
