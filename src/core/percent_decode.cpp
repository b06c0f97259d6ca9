/*
 * Escapes are undone on the UTF-8 bytes and the whole result is checked once at the end, so a
 * character spread over several escapes, such as %C3%A9, decodes to one é.
 */
#include "core/percent_decode.h"

#include <QStringDecoder>

namespace zorbel {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

QString decodeUtf8Strict(const QByteArray &bytes) {
    // Stateless makes a sequence cut off at the end an error, not bytes held back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString out = decoder.decode(bytes);
    if (decoder.hasError()) throw DecodeError("malformed UTF-8");
    return out;
}

QString percentDecodeStrict(const QString &text) {
    if (!text.contains(QLatin1Char('%'))) return text;
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in.at(i);
        if (c != '%') {
            out.append(c);
            continue;
        }
        // Both digits must exist: "%4" has size 2 and fails at i = 0, "%41" passes.
        if (i + 2 >= in.size()) throw DecodeError("truncated percent escape");
        const int hi = hexValue(in.at(i + 1));
        const int lo = hexValue(in.at(i + 2));
        if (hi < 0 || lo < 0) throw DecodeError("malformed percent escape");
        out.append(char(hi * 16 + lo));
        // Steps past the digits; decoded output is not scanned again, so "%2541" gives "%41".
        i += 2;
    }
    return decodeUtf8Strict(out);
}

std::optional<QString> tryPercentDecodeStrict(const QString &text) {
    try {
        return percentDecodeStrict(text);
    } catch (const DecodeError &) {
        return std::nullopt;
    }
}

} // namespace zorbel
