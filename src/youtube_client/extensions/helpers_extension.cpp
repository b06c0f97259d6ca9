/*
 * Turns text from outside into numbers, dates, URLs, JSON and query values. Failure shows as an
 * empty optional or as an exception, and which one differs by function and by cause. parseInt()
 * and parseInteger() both rest on tryParseInteger(), queryParameter() on decodeUriComponent(), and
 * extractJson() on matchingBrace() and the capped decoder. No state is kept between calls.
 */
#include "youtube_client/extensions/helpers_extension.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <limits>

namespace zorbel {

bool isNullOrWhiteSpace(const std::optional<QString> &text) { return !text || text->trimmed().isEmpty(); }

std::optional<QString> nullIfWhitespace(const QString &text) {
    if (text.trimmed().isEmpty()) return std::nullopt;
    return text;
}

QString stripNonDigits(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) out.append(c);
    return out;
}

// Everything but ASCII digits is dropped first, so "1,234 views" gives 1234 and a minus sign is
// lost. Text without digits gives no value.
std::optional<qint64> parseInt(const std::optional<QString> &text) {
    if (!text) return std::nullopt;
    return tryParseInteger(stripNonDigits(*text));
}

std::optional<QUrl> toUri(const QString &text) {
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

std::optional<QDateTime> tryParseDateTime(const std::optional<QString> &text) {
    if (!text) return std::nullopt;
    auto parsed = parseIsoDateTime(*text);
    // Absent text gives an absent date, but text that is present and unreadable throws.
    if (!parsed) throw FormatException(QStringLiteral("Invalid date format"), *text);
    return parsed;
}

std::optional<qint64> tryParseInteger(const QString &text) {
    const QString t = text.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-'))) {
        negative = t[i] == QLatin1Char('-');
        ++i;
    }
    int base = 10;
    if (i + 1 < t.size() && t[i] == QLatin1Char('0') && (t[i + 1] == QLatin1Char('x') || t[i + 1] == QLatin1Char('X'))) {
        base = 16;
        i += 2;
    }
    // Catches empty text, a bare sign and a bare "0x", which have no digits left.
    if (i >= t.size()) return std::nullopt;
    // Accumulate as a negative number so that the smallest 64-bit value fits.
    qint64 acc = 0;
    const qint64 min = std::numeric_limits<qint64>::min();
    for (; i < t.size(); ++i) {
        const char16_t c = t[i].unicode();
        int d;
        if (c >= u'0' && c <= u'9') d = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
        else return std::nullopt;
        // Tests before multiplying, as signed overflow is undefined. The division rounds toward
        // zero: with acc at -922337203685477580 in base 10, a digit 8 just reaches the minimum and
        // passes, while 9 makes the bound -922337203685477579 and is refused.
        if (acc < (min + d) / base) return std::nullopt;
        acc = acc * base - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart: 9223372036854775808 is refused without a minus
        // sign and accepted with one.
        if (acc == min) return std::nullopt;
        return -acc;
    }
    return acc;
}

qint64 parseInteger(const QString &text) {
    auto v = tryParseInteger(text);
    if (!v) throw FormatException(QStringLiteral("Invalid integer"), text);
    return *v;
}

namespace {

// Position just after the "}" that closes the object opening at `open`, reading JSON strings with
// their escapes; -1 when the text ends first.
qsizetype matchingBrace(const QString &text, qsizetype open) {
    int depth = 0;
    bool inString = false;
    const QChar *data = text.constData();
    for (qsizetype i = open, n = text.size(); i < n; ++i) {
        const QChar c = data[i];
        if (inString) {
            // Skips the escaped character, so that \" does not end the string.
            if (c == QLatin1Char('\\')) ++i;
            else if (c == QLatin1Char('"')) inString = false;
            continue;
        }
        if (c == QLatin1Char('"')) inString = true;
        else if (c == QLatin1Char('{')) ++depth;
        else if (c == QLatin1Char('}') && --depth == 0) return i + 1;
    }
    return -1;
}

} // namespace

std::optional<ParsedJson> extractJson(const QString &text, const QString &marker) {
    const qsizetype at = text.indexOf(marker);
    if (at < 0) return std::nullopt;
    const qsizetype start = at + marker.size();
    if (start > text.size()) return std::nullopt;
    const qsizetype first = text.indexOf(QLatin1Char('{'), start);
    // Looked up only to tell text without any object, which throws, from an object that never
    // closes, which gives an empty result.
    const qsizetype last = text.lastIndexOf(QLatin1Char('}'));
    if (first < 0 || last < first)
        throw RangeError(QStringLiteral("No JSON object after \"%1\"").arg(marker));
    // Of the candidates from the first "{" to some "}", only the one that ends where the object
    // closes can decode as JSON; find that end once instead of decoding every candidate.
    const qsizetype end = matchingBrace(text, first);
    if (end < 0) return std::nullopt;
    const QByteArray candidate = QStringView(text).mid(first, end - first).toUtf8();
    // A candidate past a cap throws from here instead of giving an empty result.
    std::optional<ParsedJson> decoded = tryParseOutsideJson(candidate);
    if (!decoded || !decoded->is_object()) return std::nullopt;
    return decoded;
}

QString decodeUriComponent(const QString &text) {
    if (!text.contains(QLatin1Char('%'))) return text;
    // Bytes are gathered first and decoded together, because one character may span several
    // escapes: %C3%A9 is a single "é".
    QByteArray bytes;
    bytes.reserve(text.size());
    auto hex = [](QChar c) -> int {
        const char16_t u = c.unicode();
        if (u >= u'0' && u <= u'9') return u - u'0';
        if (u >= u'a' && u <= u'f') return u - u'a' + 10;
        if (u >= u'A' && u <= u'F') return u - u'A' + 10;
        return -1;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != QLatin1Char('%')) {
            bytes.append(QString(c).toUtf8());
            continue;
        }
        // Both hex digits must be there, so a text ending in "%4" is refused.
        if (i + 2 >= text.size())
            throw FormatException(QStringLiteral("Invalid URL encoding"), text);
        const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) throw FormatException(QStringLiteral("Invalid URL encoding"), text);
        bytes.append(char(hi * 16 + lo));
        i += 2;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString out = decoder.decode(bytes);
    if (decoder.hasError()) throw FormatException(QStringLiteral("Invalid UTF-8 in URL encoding"), text);
    return out;
}

std::optional<QString> queryParameter(const QString &query, const QString &name) {
    std::optional<QString> found;
    const QStringList pairs = query.split(QLatin1Char('&'), Qt::SkipEmptyParts);
    for (const QString &pair : pairs) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        QString key = eq < 0 ? pair : pair.left(eq);
        QString value = eq < 0 ? QString() : pair.mid(eq + 1);
        // Done before the percent decoding, so that an escaped plus survives: "a+b%2Bc" becomes "a
        // b+c".
        key.replace(QLatin1Char('+'), QLatin1Char(' '));
        value.replace(QLatin1Char('+'), QLatin1Char(' '));
        // The last match wins: "v=1&v=2" gives "2". A name without "=" counts as found with an
        // empty value. Each key is decoded, so a bad escape in an unrelated key throws as well.
        if (decodeUriComponent(key) == name) found = decodeUriComponent(value);
    }
    return found;
}

} // namespace zorbel
