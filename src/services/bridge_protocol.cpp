/*
 * Turns the raw bytes of a browser extension's request into checked values and chooses the ports
 * of the bridge. BridgeRequestReader::feed() gathers the head, has parseHead() split and check it,
 * then collects as much body as the head declared. fromBody() parses such a body as JSON, watching
 * for repeated names, and gives it to fromJson(), which checks the members and cleans the file
 * name. Malformed input ends in an empty optional or in the reader's failed state with an HTTP
 * status. The port list set for tests is the one value here shared by the whole process.
 */
#include "services/bridge_protocol.h"

#include <set>
#include <string>
#include <vector>

#include <cstdint>
#include <limits>

#include <QRegularExpression>
#include <QUrl>

#include "core/file_names.h"

namespace zorbel {

namespace {

bool isTokenChar(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    // These signs, letters and digits form an HTTP token. Blanks and colons are not among them.
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (char c : text)
        if (!isTokenChar(c)) return false;
    return true;
}

// Field values may hold visible characters, blanks and tabs, and bytes of 0x80 and up; never other
// control characters (CR, LF and NUL above all).
bool isFieldValue(QByteArrayView text) {
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would be refused as control
        // characters without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\t') continue;
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// A Content-Length value: decimal digits only, compared against the cap without overflow.
std::optional<qsizetype> parseLength(QByteArrayView text) {
    // Eighteen digits stay below 2^63, so the sum cannot overflow a 64-bit qsizetype. Leading
    // zeros count towards the eighteen.
    if (text.isEmpty() || text.size() > 18) return std::nullopt;
    qsizetype value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool holdsLineBreakOrNul(const QString &text) {
    return text.contains(u'\r') || text.contains(u'\n') || text.contains(QChar(u'\0'));
}

QList<int> &portsForTesting() {
    static QList<int> ports;
    return ports;
}

} // namespace

namespace bridge {

std::optional<QList<int>> portsFromText(const QString &text) {
    // "47700" gives one part and "47700-47705" two. An empty text or "-5" gives an empty part,
    // which the loop refuses.
    const QStringList ends = text.trimmed().split(u'-');
    if (ends.size() > 2) return std::nullopt;
    QList<int> bounds;
    for (const QString &end : ends) {
        // Digits only: no sign, no blank, no base prefix.
        if (end.isEmpty() || end.size() > 5) return std::nullopt;
        for (QChar c : end) {
            if (c < u'0' || c > u'9') return std::nullopt;
        }
        // At most five digits reach this line, so the conversion cannot overflow; 99999 is refused
        // by the next check.
        const int value = end.toInt();
        if (value > 65535) return std::nullopt;
        bounds << value;
    }
    // For a single port both bounds are the same element, so it passes through the rest as a range
    // of one.
    const int first = bounds.front();
    const int last = bounds.back();
    if (ends.size() == 1 && first == 0) return QList<int>{0};
    // Zero has a meaning only when alone. The difference is one less than the count: "1000-1063"
    // names 64 ports and passes, "1000-1064" names 65 and does not.
    if (first == 0 || last < first || last - first >= kMostPorts) return std::nullopt;
    QList<int> list;
    for (int port = first; port <= last; ++port) list << port;
    return list;
}

QList<int> ports() {
    // A list set for tests wins over the environment variable, and a variable that cannot be read
    // falls through to the usual ports.
    if (!portsForTesting().isEmpty()) return portsForTesting();
    if (qEnvironmentVariableIsSet(kPortsVariable)) {
        if (auto chosen = portsFromText(qEnvironmentVariable(kPortsVariable))) return *chosen;
    }
    return defaultPorts();
}

QList<int> defaultPorts() { return {47623, 47624, 47625, 47626, 47627, 47628}; }

QString describePorts(const QList<int> &list) {
    if (list.isEmpty()) return QString();
    if (list == QList<int>{0}) return QStringLiteral("any free port");
    if (list.size() == 1) return QString::number(list.front());
    // Only the ends are written, so the list is taken to be an unbroken ascending run, as
    // portsFromText() builds it.
    return QStringLiteral("%1-%2").arg(list.front()).arg(list.back());
}

// An empty list brings back the normal choice of ports.
void setPortsForTesting(QList<int> ports) { portsForTesting() = std::move(ports); }

bool isValidExtensionId(const QString &id) {
    // "\z" matches only at the very end, whereas "$" would also accept an id followed by a line
    // feed.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9-]{16,64}\\z"));
    return pattern.match(id).hasMatch();
}

std::optional<QString> cleanFileName(const QString &name) {
    QString text = name;
    // With backslashes turned into slashes first, one search finds the last part of either kind of
    // path: "C:\dir\a.txt" gives "a.txt". Without a slash the index is -1 and the whole name
    // stays.
    text.replace(u'\\', u'/');
    text = text.mid(text.lastIndexOf(u'/') + 1);
    for (QChar &c : text) {
        // Besides the reserved and control characters: line and paragraph separators, and the
        // direction overrides, embeddings and isolates that make "\u202Egnp.exe" read "exe.png".
        const char16_t u = c.unicode();
        if (QStringView(u"<>:\"|?*").contains(c) || u < 0x20 || u == 0x2028 || u == 0x2029 || (u >= 0x202A && u <= 0x202E) ||
            (u >= 0x2066 && u <= 0x2069))
            c = u'_';
    }
    // Neither leading dots nor spaces around the name, however they alternate (" . .x").
    const auto strip = [](QString name) {
        // Repeats until a pass changes nothing, because removing dots can uncover blanks and the
        // other way round: " . .x" becomes " .x" after one pass and "x" after the next.
        for (QString before; before != name;) {
            before = name;
            name = name.trimmed();
            qsizetype dots = 0;
            while (dots < name.size() && name[dots] == u'.') ++dots;
            name = name.mid(dots);
        }
        return name;
    };
    text = strip(text);
    if (text.size() > kFileNameChars) {
        text.truncate(kFileNameChars);
        // The cut counts UTF-16 units and may fall inside a surrogate pair, which would leave half
        // a character at the end.
        if (text.back().isHighSurrogate()) text.chop(1);
        text = text.trimmed();
    }
    // The shared rule of outside names does the rest (UTF-8 bytes, lone surrogates).
    text = file_names::safeName(text, kFileNameBytes);
    if (text.isEmpty()) return std::nullopt;
    return text;
}

} // namespace bridge

QString toString(BrowserHandoff handoff) {
    switch (handoff) {
    case BrowserHandoff::queued: return QStringLiteral("queued");
    case BrowserHandoff::held: return QStringLiteral("held");
    case BrowserHandoff::refused: return QStringLiteral("refused");
    }
    // Reached only by a value outside the enumerators, which is answered as a refusal.
    return QStringLiteral("refused");
}

std::optional<BrowserDownloadRequest> BrowserDownloadRequest::fromJson(const Json &object) {
    if (!object.is_object()) return std::nullopt;
    const auto url = object.find("url");
    if (url == object.end()) return std::nullopt;
    // Members of the wrong type make the request unusable, like any other fault of the caller's.
    if (!url->is_string()) return std::nullopt;
    BrowserDownloadRequest request;
    request.url = QString::fromStdString(url->get<std::string>()).trimmed();
    // The url was trimmed before this check, so a line break at its ends is dropped and one inside
    // refuses the request. The file name and cookie are checked untrimmed, where a line break
    // anywhere refuses it.
    if (request.url.isEmpty() || holdsLineBreakOrNul(request.url)) return std::nullopt;
    const QUrl parsed(request.url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != u"http" && scheme != u"https") || parsed.host().isEmpty()) return std::nullopt;

    // Every other member the extension sends is of its kind when present: a text for the names and
    // headers, a byte count for the size (-1: the browser does not know it). A member of another
    // kind or out of range is a fault of the caller's, never a member to pass over.
    for (const char *key : {"filename", "cookie", "referrer", "userAgent", "mime", "kind"})
        if (const auto member = object.find(key); member != object.end() && !member->is_string()) return std::nullopt;
    if (const auto size = object.find("size"); size != object.end()) {
        // A number written with a fraction or an exponent, such as 1.5 or 1e3, is not stored as an
        // integer and is refused.
        if (!size->is_number_integer()) return std::nullopt;
        // The two kinds are compared in their own types, since a large unsigned value read as
        // signed would turn negative. So 2^63 is refused as too large and -2 as too small, while
        // -1 passes. The size is only checked, not kept in the request.
        if (size->is_number_unsigned() ? size->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max())
                                       : size->get<std::int64_t>() < -1)
            return std::nullopt;
    }

    if (const auto name = object.find("filename"); name != object.end() && name->is_string()) {
        const QString raw = QString::fromStdString(name->get<std::string>());
        if (holdsLineBreakOrNul(raw)) return std::nullopt;
        // A name of which nothing is left after cleaning does not spoil the request; it just goes
        // on without a file name.
        request.filename = bridge::cleanFileName(raw);
    }
    if (const auto cookie = object.find("cookie"); cookie != object.end() && cookie->is_string()) {
        const QString raw = QString::fromStdString(cookie->get<std::string>());
        if (holdsLineBreakOrNul(raw)) return std::nullopt;
        const QString trimmed = raw.trimmed();
        if (!trimmed.isEmpty()) request.cookie = trimmed;
    }
    return request;
}

std::optional<BrowserDownloadRequest> BrowserDownloadRequest::fromBody(const QByteArray &utf8) {
    // The names met so far in each object still open.
    std::vector<std::set<std::string>> open;
    bool twice = false;
    // The parser keeps a single value for a repeated name without reporting an error, so repeats
    // must be noticed while it runs. One set per open object lets {"a":{"x":1},"b":{"x":2}} pass,
    // while {"a":1,"a":2} is caught.
    const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json &parsed) {
        if (event == Json::parse_event_t::object_start) {
            open.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            if (!open.empty()) open.pop_back();
        } else if (event == Json::parse_event_t::key && !open.empty() && parsed.is_string()) {
            // The insertion stands first so that it runs for each name, and "|| twice" keeps an
            // earlier finding.
            twice = !open.back().insert(parsed.get<std::string>()).second || twice;
        }
        // Returning false would drop the value from the parsed document.
        return true;
    };
    try {
        const Json value = Json::parse(utf8.begin(), utf8.end(), watch);
        if (twice) return std::nullopt;
        return fromJson(value);
    } catch (const nlohmann::json::exception &) {
        return std::nullopt;
    }
}

std::optional<QByteArray> BridgeRequest::header(const QByteArray &name) const {
    // The comparison is exact and parseHead() stores names in lower case, so "Content-Length"
    // would find nothing here.
    for (const auto &[key, value] : headers)
        if (key == name) return value;
    return std::nullopt;
}

int BridgeRequest::headerCount(const QByteArray &name) const {
    int count = 0;
    for (const auto &entry : headers)
        if (entry.first == name) ++count;
    return count;
}

// Returns the new state so that callers can leave with "return fail(...)". The state is final:
// feed() takes no more bytes after it.
BridgeRequestReader::State BridgeRequestReader::fail(int status, QString reason) {
    _failureStatus = status;
    _failureReason = std::move(reason);
    _buffer.clear();
    _state = State::failed;
    return _state;
}

BridgeRequestReader::State BridgeRequestReader::feed(const QByteArray &bytes) {
    if (_state == State::complete || _state == State::failed) return _state;
    if (_state == State::readingHead) {
        // The caller reads its socket in bounded slices, so the buffer stays within the header
        // limit plus one slice.
        const qsizetype searchFrom = std::max<qsizetype>(_buffer.size() - 3, 0);
        _buffer += bytes;
        const qsizetype end = _buffer.indexOf("\r\n\r\n", searchFrom);
        if (end < 0 ? _buffer.size() > kMaxHeaderBytes : end > kMaxHeaderBytes)
            return fail(431, QStringLiteral("header block over 16 KiB"));
        // Lines must end in CR LF: a head closed by bare line feeds is refused at once.
        const qsizetype bare = _buffer.indexOf("\n\n", std::max<qsizetype>(searchFrom - 1, 0));
        // A client that ends its lines with bare line feeds would otherwise keep the reader
        // waiting for a CR LF pair that does not come. A match after the end of the head belongs
        // to the body and does not count.
        if (bare >= 0 && (end < 0 || bare < end)) return fail(400, QStringLiteral("bare line feed"));
        if (end < 0) return _state;
        const QByteArray head = _buffer.left(end);
        // Bytes that came along with the head are the start of the body; the 4 skips the closing
        // CR LF CR LF.
        const QByteArray rest = _buffer.mid(end + 4);
        _buffer.clear();
        if (parseHead(head) == State::failed) return _state;
        if (_bodyWanted == 0) return _state = State::complete;
        _state = State::readingBody;
        // Goes one level deep at most, because the state is now readingBody. An empty rest just
        // leaves the reader waiting for the body.
        return feed(rest);
    }
    // readingBody
    const qsizetype need = _bodyWanted - _request.body.size();
    // Takes no more than the body still lacks, so bytes after it are dropped.
    _request.body += bytes.left(need);
    if (_request.body.size() >= _bodyWanted) _state = State::complete;
    return _state;
}

BridgeRequestReader::State BridgeRequestReader::parseHead(const QByteArray &head) {
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty()) return fail(400, QStringLiteral("empty request"));
    // Every line ends in CR LF; a bare LF is refused, which also rules out header folding tricks.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        if (!lines[i].endsWith('\r')) return fail(400, QStringLiteral("bare line feed"));
    // The last line comes without its CR, as feed() cut the head off before the closing CR LF CR
    // LF.
    auto stripCr = [](const QByteArray &line) { return line.endsWith('\r') ? line.chopped(1) : line; };

    const QByteArray requestLine = stripCr(lines.first());
    // Each single blank splits, so two blanks in a row give an extra empty part and the line is
    // refused.
    const QList<QByteArray> parts = requestLine.split(' ');
    if (parts.size() != 3) return fail(400, QStringLiteral("malformed request line"));
    if (!isToken(parts[0])) return fail(400, QStringLiteral("malformed method"));
    if (parts[1].isEmpty() || !isFieldValue(parts[1]) || parts[1].contains(' ')) return fail(400, QStringLiteral("malformed target"));
    if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") return fail(400, QStringLiteral("unsupported HTTP version"));
    _request.method = parts[0];
    _request.target = parts[1];
    qsizetype cut = _request.target.size();
    // The earlier of the two signs ends the path, whichever it is: "/a#b?c" and "/a?b#c" both give
    // "/a".
    for (char stop : {'?', '#'}) {
        const qsizetype at = _request.target.indexOf(stop);
        if (at >= 0 && at < cut) cut = at;
    }
    _request.path = _request.target.left(cut);

    // The request line is not counted, so 100 header lines pass and 101 fail.
    if (lines.size() - 1 > kMaxHeaders) return fail(431, QStringLiteral("too many header lines"));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = stripCr(lines[i]);
        const qsizetype colon = line.indexOf(':');
        // Zero means an empty name and -1 a line without a colon. Only the first colon divides, so
        // "Host: localhost:47623" keeps its port in the value.
        if (colon <= 0) return fail(400, QStringLiteral("malformed header line"));
        const QByteArray name = line.left(colon);
        // A blank before the colon or at the start of the line fails here too, so a folded
        // continuation line is not accepted.
        if (!isToken(name)) return fail(400, QStringLiteral("malformed header name"));
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (!isFieldValue(value)) return fail(400, QStringLiteral("control character in a header"));
        _request.headers.append({name.toLower(), value});
    }

    // The body is measured by Content-Length alone, so chunk sizes would be taken for content. The
    // header's mere presence refuses the request, whatever its value.
    if (_request.header("transfer-encoding")) return fail(501, QStringLiteral("transfer codings are not accepted"));
    // Repeats are refused even when their values agree, since header() would silently use the
    // first.
    if (_request.headerCount("content-length") > 1) return fail(400, QStringLiteral("repeated Content-Length"));
    if (const auto length = _request.header("content-length")) {
        const auto value = parseLength(*length);
        if (!value) return fail(400, QStringLiteral("malformed Content-Length"));
        // A declared length of 100000 makes the reader complete after 65536 bytes. Without the
        // header the wanted length stays 0 and the request ends with its head.
        _bodyWanted = std::min(*value, kMaxBodyBytes);
    }
    // Still readingHead at this point; feed() chooses the next state from the wanted length.
    return _state;
}

} // namespace zorbel
