/*
 * Turns raw header pairs into lookup structures and reads single header values by strict scanning,
 * giving an empty result in place of a guess. The value readers share no state; they cut views out
 * of the caller's text and rest on two helpers, one that strips blanks and one that reads digits
 * with an overflow check. The range reader feeds the complete-length reader, which falls back to
 * the form without a range. Lists are walked comma by comma, and what a repeat means is decided in
 * each reader.
 */
#include "core/http_headers.h"

#include <QRegularExpression>

#include <limits>

namespace zorbel::http_headers {

namespace {

bool isBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

// Moves only the ends of the view, so the result still points into the caller's text and must not
// outlive it.
QStringView trimmed(QStringView v) {
    while (!v.isEmpty() && isBlank(v.front())) v = v.mid(1);
    while (!v.isEmpty() && isBlank(v.back())) v.chop(1);
    return v;
}

} // namespace

CollectedHeaders collectHeaders(const QList<QPair<QByteArray, QByteArray>> &pairs) {
    CollectedHeaders out;
    for (const auto &pair : pairs) {
        out.bytes += pair.first.size() + pair.second.size() + 4;
        const QString name = QString::fromLatin1(pair.first).toLower();
        // Qt already merges repeated lines: Set-Cookie with "\n", the others with ", ".
        const QString joined = QString::fromLatin1(pair.second);
        if (name == QLatin1String("set-cookie")) {
            // A cookie line may hold commas of its own, so the newline is the only sure place to
            // split. "a=1\nb=2" gives two lines here, but "a=1,b=2" in the map.
            for (const QString &line : joined.split(QLatin1Char('\n'))) out.lines.append({name, line});
        } else {
            out.lines.append({name, joined});
        }
        QString value = joined;
        value.replace(QLatin1Char('\n'), QLatin1Char(','));
        // A name can still come in several pairs, also in different case. The later value is
        // appended, so the map keeps the order of arrival.
        auto it = out.map.find(name);
        if (it == out.map.end())
            out.map.insert(name, value);
        else
            *it += QLatin1Char(',') + value;
    }
    return out;
}

std::optional<qint64> parseDecimal(QStringView text) {
    if (text.isEmpty()) return std::nullopt;
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    qint64 value = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        const int digit = c.unicode() - '0';
        // Tested before multiplying, because signed overflow is undefined. With value
        // 922337203685477580 a digit 7 just fits, while for 8 the bound drops to
        // 922337203685477579 and the number is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<qint64> parseContentLength(QStringView value) {
    std::optional<qint64> result;
    qsizetype from = 0;
    // The <= lets an empty value, or the empty piece after a trailing comma, go through the loop
    // once. parseDecimal refuses it there, so "" and "5," give nothing.
    while (from <= value.size()) {
        qsizetype comma = value.indexOf(QLatin1Char(','), from);
        if (comma < 0) comma = value.size();
        const auto n = parseDecimal(trimmed(value.mid(from, comma - from)));
        if (!n || (result && *result != *n)) return std::nullopt;
        result = n;
        from = comma + 1;
    }
    return result;
}

std::optional<ContentRange> parseContentRange(QStringView value) {
    QStringView v = trimmed(value);
    if (!v.startsWith(QLatin1String("bytes"), Qt::CaseInsensitive)) return std::nullopt;
    v = v.mid(5);
    if (v.isEmpty() || !isBlank(v.front())) return std::nullopt;
    v = trimmed(v);
    const qsizetype dash = v.indexOf(QLatin1Char('-'));
    const qsizetype slash = v.indexOf(QLatin1Char('/'));
    // Both numbers need at least one character, and the slash must follow the dash. In
    // "0-499/1234" the dash is at 1 and the slash at 5, so the last byte is the 3 characters from
    // 2. A missing sign gives -1 and fails too.
    if (dash <= 0 || slash <= dash + 1) return std::nullopt;
    const auto first = parseDecimal(v.left(dash));
    const auto last = parseDecimal(v.mid(dash + 1, slash - dash - 1));
    // The range's length must fit too: a last byte at 2^63 - 1 names a range no file can have.
    if (!first || !last || *first > *last || *last == std::numeric_limits<qint64>::max()) return std::nullopt;
    ContentRange r{*first, *last, std::nullopt};
    const QStringView rest = v.mid(slash + 1);
    if (rest != QLatin1String("*")) {
        r.complete = parseDecimal(rest);
        // Positions count from 0, so a file of 500 bytes ends at 499 and "0-500/500" is refused.
        if (!r.complete || r.last >= *r.complete) return std::nullopt;
    }
    return r;
}

std::optional<qint64> completeLengthOf(QStringView contentRange) {
    // A well-formed range settles the answer even when its size is "*": the result is then empty
    // and the second form is not tried.
    if (const auto r = parseContentRange(contentRange)) return r->complete;
    QStringView v = trimmed(contentRange);
    if (!v.startsWith(QLatin1String("bytes"), Qt::CaseInsensitive)) return std::nullopt;
    v = trimmed(v.mid(5));
    if (!v.startsWith(QLatin1String("*/"))) return std::nullopt;
    return parseDecimal(v.mid(2));
}

bool isIdentityCoding(QStringView contentEncoding) {
    qsizetype from = 0;
    while (from <= contentEncoding.size()) {
        qsizetype comma = contentEncoding.indexOf(QLatin1Char(','), from);
        if (comma < 0) comma = contentEncoding.size();
        const QStringView coding = trimmed(contentEncoding.mid(from, comma - from));
        // Empty pieces are passed over, so "" and "identity," count as identity, while "identity,
        // gzip" fails at its second piece.
        if (!coding.isEmpty() && coding.compare(QLatin1String("identity"), Qt::CaseInsensitive) != 0) return false;
        from = comma + 1;
    }
    return true;
}

QString ifRangeValidator(QStringView etag, QStringView lastModified) {
    const QStringView tag = trimmed(etag);
    // One strong tag: quoted, nothing outside the quotes, no quote or comma within (a comma is a repeat).
    if (tag.size() >= 2 && tag.front() == QLatin1Char('"') && tag.back() == QLatin1Char('"')) {
        const QStringView inner = tag.mid(1, tag.size() - 2);
        if (!inner.contains(QLatin1Char('"')) && !inner.contains(QLatin1Char(','))) return tag.toString();
    }
    const QStringView date = trimmed(lastModified);
    // An HTTP date has one comma ("Sun, 06 Nov 1994 08:49:37 GMT"); two are repeated lines.
    if (!date.isEmpty() && date.count(QLatin1Char(',')) <= 1 && date.size() <= 64) return date.toString();
    return QString();
}

DispositionName dispositionName(const QString &value) {
    DispositionName out;
    bool quoted = false;
    // A first pass looks only for a comma outside quotes, before a name is searched for. The comma
    // in filename="a,b.txt" is part of the name; one after the closing quote ends the scan with
    // repeated set.
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (quoted && c == QLatin1Char('\\')) {
            // Skips the escaped character, so that \" inside a quoted string does not count as its
            // end.
            ++i;
        } else if (c == QLatin1Char('"')) {
            quoted = !quoted;
        } else if (c == QLatin1Char(',') && !quoted) {
            out.repeated = true;
            return out;
        }
    }
    static const QRegularExpression pattern(QStringLiteral(R"(filename\*?\s*=\s*(?:UTF-8'')?['"]?([^"';\r\n]+)['"]?)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto m = pattern.match(value);
    if (!m.hasMatch()) return out;
    const QString name = m.captured(1).trimmed();
    // The pattern can match blanks alone, as in filename="  ", which trimming empties; that counts
    // as no name.
    if (!name.isEmpty()) out.found = name;
    return out;
}

} // namespace zorbel::http_headers
