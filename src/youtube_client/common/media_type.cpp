/*
 * Turns media type text into a MediaType and back, and compares two of them. parse() drives a
 * Scanner once from left to right, collecting type, subtype and parameters, then hands them to the
 * constructor, which folds case and merges repeated names. parameter() and the equality operator
 * rely on that merging. isTokenChar() serves both directions: it ends a token while reading and
 * decides on quotes while writing.
 */
#include "youtube_client/common/media_type.h"

#include "youtube_client/common/errors.h"

namespace zorbel {

namespace {

// tchar of RFC 7230 section 3.2.6.
bool isTokenChar(QChar c) {
    // Controls, space, DEL and everything beyond ASCII are refused here, so the switch only has to
    // list the ASCII separators.
    const char16_t u = c.unicode();
    if (u >= 0x7f || u <= 0x20) return false;
    switch (u) {
    case u'(': case u')': case u'<': case u'>': case u'@': case u',': case u';': case u':': case u'\\':
    case u'"': case u'/': case u'[': case u']': case u'?': case u'=': case u'{': case u'}':
        return false;
    default:
        return true;
    }
}

bool isWhite(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

class Scanner {
public:
    explicit Scanner(const QString &text) : _text(text) {}

    void skipWhite() {
        while (_pos < _text.size() && isWhite(_text[_pos])) ++_pos;
    }
    // Moves on only when the character matches, so a failed scan leaves it for the next call to
    // read.
    bool scan(QChar c) {
        if (_pos < _text.size() && _text[_pos] == c) {
            ++_pos;
            return true;
        }
        return false;
    }
    void expect(QChar c, const char *what) {
        if (!scan(c)) fail(what);
    }
    QString token(const char *what) {
        const qsizetype start = _pos;
        while (_pos < _text.size() && isTokenChar(_text[_pos])) ++_pos;
        // A token needs at least one character; the position reported is where it should have
        // begun.
        if (_pos == start) fail(what);
        return _text.mid(start, _pos - start);
    }
    QString quoted() {
        // The opening quote is already consumed.
        QString out;
        while (true) {
            if (_pos >= _text.size()) fail("a closing quote");
            const QChar c = _text[_pos++];
            if (c == QLatin1Char('"')) return out;
            // The backslash is dropped and the next character taken as it is, so an escaped double
            // quote does not end the value.
            if (c == QLatin1Char('\\')) {
                if (_pos >= _text.size()) fail("a quoted character");
                out.append(_text[_pos++]);
            } else {
                out.append(c);
            }
        }
    }
    bool atEnd() const { return _pos >= _text.size(); }
    [[noreturn]] void fail(const char *what) const {
        throw FormatException(QStringLiteral("Invalid media type \"%1\": expected %2 at position %3")
                                  .arg(_text, QString::fromLatin1(what))
                                  .arg(_pos),
                              _text);
    }

private:
    const QString &_text;
    qsizetype _pos = 0;
};

} // namespace

// A repeated name, in whatever case, takes the later value but keeps the first one's place and
// spelling: a=1, b=2, A=3 becomes a=3, b=2. Names are therefore unique without regard to case.
MediaType::MediaType(const QString &type, const QString &subtype, Parameters parameters)
    : _type(type.toLower()), _subtype(subtype.toLower()) {
    for (auto &p : parameters) {
        bool replaced = false;
        for (auto &existing : _parameters) {
            if (existing.first.compare(p.first, Qt::CaseInsensitive) == 0) {
                existing.second = p.second;
                replaced = true;
                break;
            }
        }
        if (!replaced) _parameters.append(p);
    }
}

MediaType MediaType::parse(const QString &text) {
    Scanner s(text);
    s.skipWhite();
    const QString type = s.token("a type");
    s.expect(QLatin1Char('/'), "\"/\"");
    const QString subtype = s.token("a subtype");
    s.skipWhite();
    Parameters params;
    // Each semicolon must be followed by a parameter, so "text/html;" fails for want of a name.
    // Blanks may surround the semicolon but not the equals sign.
    while (s.scan(QLatin1Char(';'))) {
        s.skipWhite();
        const QString name = s.token("a parameter name");
        s.expect(QLatin1Char('='), "\"=\"");
        QString value = s.scan(QLatin1Char('"')) ? s.quoted() : s.token("a parameter value");
        params.append({name, value});
        s.skipWhite();
    }
    // In "text/html x" the loop finds no semicolon and stops at the x, which fails here with
    // position 10.
    if (!s.atEnd()) s.fail("the end");
    return MediaType(type, subtype, std::move(params));
}

std::optional<QString> MediaType::parameter(const QString &name) const {
    for (const auto &p : _parameters)
        if (p.first.compare(name, Qt::CaseInsensitive) == 0) return p.second;
    return std::nullopt;
}

QString MediaType::toString() const {
    QString out = _type + QLatin1Char('/') + _subtype;
    for (const auto &[name, value] : _parameters) {
        out += QStringLiteral("; ") + name + QLatin1Char('=');
        // One character outside the token set is enough to quote the whole value: utf-8 stays
        // bare, while "a b" gets quotes.
        bool token = true;
        for (QChar c : value)
            if (!isTokenChar(c)) token = false;
        if (token) {
            out += value;
            continue;
        }
        out += QLatin1Char('"');
        for (QChar c : value) {
            const char16_t u = c.unicode();
            if (c == QLatin1Char('"') || u < 0x20 || u == 0x7f) out += QLatin1Char('\\');
            out += c;
        }
        out += QLatin1Char('"');
    }
    return out;
}

// Parameter order does not matter, but values must agree exactly. With equal counts and unique
// names, finding each parameter of a in b is enough, and no second pass from b is needed.
bool operator==(const MediaType &a, const MediaType &b) {
    if (a._type != b._type || a._subtype != b._subtype || a._parameters.size() != b._parameters.size()) return false;
    for (const auto &p : a._parameters) {
        auto v = b.parameter(p.first);
        if (!v || *v != p.second) return false;
    }
    return true;
}

} // namespace zorbel
