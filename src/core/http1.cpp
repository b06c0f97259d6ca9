/*
 * Reads the head of an HTTP/1.x answer and decodes a chunked body. parseHead keeps nothing between
 * calls: it starts at the first byte each time, so a caller still waiting for the end passes the
 * whole head again with more bytes added. ChunkedDecoder does keep its place, so each feed() takes
 * only bytes not yet read. The head's length tells where the body starts, and field() and
 * hasToken() look things up in a parsed head.
 */
#include "core/http1.h"

#include <QHash>

namespace zorbel::http1 {

namespace {

bool isTokenChar(char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds capitals onto small letters. The neighbours of the capitals stay out:
    // '@' becomes '`' and '[' becomes '{', both outside a to z.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The result points into the caller's bytes and is valid only as long as they are.
QByteArrayView trimmed(QByteArrayView v) {
    while (!v.isEmpty() && isBlank(v.front())) v = v.sliced(1);
    while (!v.isEmpty() && isBlank(v.back())) v.chop(1);
    return v;
}

// A field value as kept: blanks around it dropped, a CR or NUL inside it made a space.
QByteArray cleanValue(QByteArrayView v) {
    // No LF needs replacing, because parseHead splits its lines at LF.
    QByteArray out = trimmed(v).toByteArray();
    for (char &c : out)
        if (c == '\r' || c == '\0') c = ' ';
    return out;
}

// "HTTP/1.x SP 3DIGIT [SP reason]"
bool parseStatusLine(QByteArrayView line, Head &head) {
    // The shortest line accepted, "HTTP/1.1 200", has 12 bytes; this check must precede the fixed
    // indexes below. The head is written only once the whole line has passed.
    if (line.size() < 12 || !line.startsWith("HTTP/1.")) return false;
    const char minor = line[7];
    if (minor < '0' || minor > '9' || line[8] != ' ') return false;
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        status = status * 10 + (line[i] - '0');
    }
    if (status < 100) return false;
    if (line.size() > 12 && line[12] != ' ') return false;
    head.minorVersion = minor - '0';
    head.status = status;
    return true;
}

} // namespace

HeadResult parseHead(QByteArrayView bytes, qsizetype maxBytes) {
    HeadResult result;
    Head head;
    // Holds positions, not pointers, since appending to the list may move its entries.
    QHash<QByteArray, qsizetype> index; // lower-case name -> entry in head.fields
    qsizetype lastField = -1;
    qsizetype at = 0;
    bool first = true;
    for (;;) {
        const qsizetype end = bytes.indexOf('\n', at);
        // The LF counts towards the limit: with maxBytes 1024 it may stand at index 1023 but not
        // at 1024. When 1024 bytes are there and no further LF is among them, the next one could
        // only come too late, so waiting is pointless.
        if ((end < 0 && bytes.size() >= maxBytes) || end + 1 > maxBytes) {
            result.error = QStringLiteral("Response headers larger than %1 KiB").arg(maxBytes / 1024);
            return result;
        }
        if (end < 0) return result; // not ended yet
        QByteArrayView line = bytes.sliced(at, end - at);
        if (line.endsWith('\r')) line.chop(1);
        at = end + 1;
        if (first) {
            first = false;
            if (!parseStatusLine(line, head)) {
                result.error = QStringLiteral("Invalid HTTP response");
                return result;
            }
            continue;
        }
        // An empty first line never gets here; it fails as a status line. Leaving the loop here
        // also guarantees that line.front() below has a byte to read.
        if (line.isEmpty()) break;
        if (isBlank(line.front())) { // an old-style folded line continues the last field
            if (lastField < 0) {
                result.error = QStringLiteral("Invalid HTTP response");
                return result;
            }
            const QByteArray more = cleanValue(line);
            // The fold becomes one space. A line of blanks alone adds nothing and does not end the
            // head.
            if (!more.isEmpty()) head.fields[lastField].second += ' ' + more;
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // Covers both a missing colon and an empty name. A name with a blank before its colon is
        // dropped by the token check below.
        if (colon <= 0) continue; // not a field: left out
        const QByteArrayView name = line.first(colon);
        bool token = true;
        for (char c : name) token = token && isTokenChar(c);
        if (!token) continue;
        const QByteArray value = cleanValue(line.sliced(colon + 1));
        const QByteArray key = name.toByteArray().toLower();
        const auto it = index.constFind(key);
        if (it == index.constEnd()) {
            lastField = head.fields.size();
            index.insert(key, lastField);
            head.fields.append({name.toByteArray(), value});
        } else {
            // Set for a repeated name too, so that a folded line after it extends the joined
            // value: "Vary: a" then "vary: b" gives "a, b" under "Vary".
            lastField = *it;
            QByteArray &joined = head.fields[lastField].second;
            // Cookies can hold commas, in their dates for one, so a comma could not separate them.
            // An LF can, as no value contains one.
            joined += key == "set-cookie" ? QByteArray("\n") : QByteArray(", ");
            joined += value;
        }
    }
    // Just past the LF of the empty line, where the body begins.
    head.length = at;
    result.head = std::move(head);
    return result;
}

QByteArray field(const Head &head, QByteArrayView name) {
    for (const auto &f : head.fields)
        if (f.first.compare(name, Qt::CaseInsensitive) == 0) return f.second;
    return {};
}

bool hasToken(QByteArrayView value, QByteArrayView token) {
    qsizetype from = 0;
    // An element is compared whole, so "closed" does not match "close". After the last element,
    // from becomes size + 1, which ends the loop.
    while (from <= value.size()) {
        qsizetype comma = value.indexOf(',', from);
        if (comma < 0) comma = value.size();
        if (trimmed(value.sliced(from, comma - from)).compare(token, Qt::CaseInsensitive) == 0) return true;
        from = comma + 1;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

qsizetype ChunkedDecoder::fail(const QString &text, qsizetype used) {
    _state = State::Failed;
    _error = text;
    _line.clear();
    return used;
}

// Goes Size, Data, DataEnd and back to Size for each chunk; a size of 0 leads to Trailer and then
// Done. Input may be split anywhere, since _left and _line carry the unfinished part over.
// "5\r\nhello\r\n0\r\n\r\n" appends "hello" and returns 15. Data appended before a failure stays
// in `out`.
qsizetype ChunkedDecoder::feed(QByteArrayView in, QByteArray &out) {
    qsizetype at = 0;
    while (at < in.size()) {
        switch (_state) {
        case State::Done:
        case State::Failed:
            return at;
        case State::Data: {
            // _left is above 0 here, as a size of 0 never enters Data, so each pass moves on by at
            // least one byte.
            const qsizetype take = qsizetype(std::min<qint64>(_left, in.size() - at));
            out.append(in.data() + at, take);
            at += take;
            _left -= take;
            if (_left == 0) _state = State::DataEnd;
            break;
        }
        case State::Size:
        case State::DataEnd:
        case State::Trailer: {
            const qsizetype end = in.indexOf('\n', at);
            const qsizetype piece = (end < 0 ? in.size() : end) - at;
            // Size lines and data ends are limited one by one, but trailer lines share one budget,
            // so many short ones cannot go on without end.
            const qsizetype cap = _state == State::Trailer ? _maxTrailer - _trailerBytes : _maxLine;
            // Checked before appending, so _line never outgrows its limit.
            if (_line.size() + piece > cap) return fail(QStringLiteral("Invalid chunked encoding"), at + piece);
            _line.append(in.data() + at, piece);
            at += piece;
            if (end < 0) return at; // the line goes on in the next bytes
            ++at;                   // the LF
            // A view into _line, which therefore may be cleared only after the last use of `line`.
            QByteArrayView line(_line);
            if (line.endsWith('\r')) line.chop(1);
            if (_state == State::DataEnd) {
                // A chunk with more data than its size line announced is caught here.
                if (!line.isEmpty()) return fail(QStringLiteral("Invalid chunked encoding"), at);
                _state = State::Size;
            } else if (_state == State::Trailer) {
                // Trailer fields are counted, with 1 for the LF, and then dropped.
                _trailerBytes += _line.size() + 1;
                if (line.isEmpty()) _state = State::Done;
            } else {
                // chunk-size [ BWS ";" chunk-ext ]: hexadecimal digits, at most 15 of them that count.
                qsizetype i = 0;
                qint64 size = 0;
                int significant = 0;
                for (; i < line.size(); ++i) {
                    const char c = line[i];
                    int digit;
                    if (c >= '0' && c <= '9') digit = c - '0';
                    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') digit = (c | 0x20) - 'a' + 10;
                    else break;
                    // Leading zeros do not count: "001A" has two significant digits and gives 1 *
                    // 16 + 10 = 26. Fifteen digits stay below 2^60, so `size` cannot overflow.
                    if (significant > 0 || digit != 0) ++significant;
                    if (significant > 15) return fail(QStringLiteral("Invalid chunked encoding"), at);
                    size = size * 16 + digit;
                }
                // Refuses an empty size line and a signed one such as "-5".
                if (i == 0) return fail(QStringLiteral("Invalid chunked encoding"), at);
                QByteArrayView rest = trimmed(line.sliced(i));
                // "5 ;name=x" passes and its extension is ignored; "5x" fails.
                if (!rest.isEmpty() && rest.front() != ';') return fail(QStringLiteral("Invalid chunked encoding"), at);
                if (size == 0) {
                    _state = State::Trailer;
                } else {
                    _left = size;
                    _state = State::Data;
                }
            }
            _line.clear();
            break;
        }
        }
    }
    return at;
}

} // namespace zorbel::http1
