#pragma once

// Pure readers of the response header values the transfers trust: lengths, byte ranges, content
// codings, validators and the file name of a Content-Disposition. Each reads outside text, never
// throws, never overflows, and says "no" to anything it cannot read exactly.
//
// Qt joins repeated header lines with ", " before we see them ("\n" for Set-Cookie). A field that
// holds one value (Content-Length, Content-Range, Content-Disposition) therefore shows a repeat as a
// comma its own grammar cannot hold; the readers below treat it so.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringView>

#include <optional>

namespace zorbel::http_headers {

// The header lines of an answer as Qt gives them (repeated lines already joined) made into what a
// response carries: a map of lower-case names (repeated names joined with ",", Set-Cookie lines
// too), the lines in order (Set-Cookie split into its lines again) and the size of the block.
struct CollectedHeaders {
    QMap<QString, QString> map;
    QList<QPair<QString, QString>> lines;
    qint64 bytes = 0; // names, values and the ": " and CRLF of each line
};
CollectedHeaders collectHeaders(const QList<QPair<QByteArray, QByteArray>> &pairs);

// A decimal number of digits only (no sign, no blanks, at least one digit) that fits in 63 bits.
std::optional<qint64> parseDecimal(QStringView text);

// Content-Length: one number, surrounding blanks allowed. Repeated lines that agree ("5, 5") give
// that number; lines that differ, or anything else, give nothing.
std::optional<qint64> parseContentLength(QStringView value);

// Content-Range of a 206: "bytes first-last/complete" or "bytes first-last/*".
struct ContentRange {
    qint64 first = 0;
    qint64 last = 0;                 // inclusive; first <= last
    std::optional<qint64> complete;  // the whole size; absent for "*"; last < complete
    qint64 length() const { return last - first + 1; }
};
std::optional<ContentRange> parseContentRange(QStringView value);

// The complete size of "bytes */complete" (a 416) or of a ranged answer, whichever form it has.
std::optional<qint64> completeLengthOf(QStringView contentRange);

// Content-Encoding: true when the value is empty or names only "identity" (any case).
bool isIdentityCoding(QStringView contentEncoding);

// A validator for If-Range: a strong entity tag ("..." without W/), else a Last-Modified date as
// given; an empty text when neither can serve.
QString ifRangeValidator(QStringView etag, QStringView lastModified);

// The file name a Content-Disposition value offers, as found (not decoded): the first place that
// reads filename, an optional "*", optional blanks, "=", optional blanks, an optional UTF-8 and two
// single quotes, an optional quote, then one or more characters that are none of " ' ; CR LF,
// trimmed. `repeated` is set, and no name given, when the value holds a comma outside a quoted
// string: one Content-Disposition never does, so it is several lines joined.
struct DispositionName {
    std::optional<QString> found;
    bool repeated = false;
};
DispositionName dispositionName(const QString &value);

} // namespace zorbel::http_headers
