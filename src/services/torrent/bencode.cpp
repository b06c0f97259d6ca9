/*
 * Turns bencoded bytes into BValue trees and back. Decoder::value looks at one byte and passes
 * control to string, list, dict or parseInteger; list and dict call it again for their contents,
 * and each reader returns the offset behind what it read. A counter and a depth argument bound
 * this recursion, and bad input throws FormatError. Decoded strings are views, so the input must
 * stay alive and unchanged. Encoding sorts keys, so a decoded tree may encode to other bytes;
 * rawValue gives the original ones.
 */
#include "services/torrent/bencode.h"

#include <QStringDecoder>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace zorbel {

namespace {

const BValue::List kEmptyList;
const BValue::Dict kEmptyDict;

std::string_view sv(QByteArrayView bytes) { return {bytes.data(), size_t(bytes.size())}; }

// A dictionary this long gets an index of its keys while it is decoded, so repeated keys are found
// without a quadratic scan.
constexpr size_t kIndexFrom = 16;

class Decoder {
public:
    explicit Decoder(QByteArrayView in) : _in(in) {}

    // Decodes the value at `pos`; returns the offset behind it.
    qsizetype value(qsizetype pos, BValue &out, int depth) {
        const qsizetype size = _in.size();
        if (pos >= size) throw FormatError(QStringLiteral("bencode: unexpected end"));
        // Containers count as well as their items. Without this limit an input full of two-byte
        // lists ("le") would turn each pair of bytes into a larger BValue.
        if (++_values > Bencode::kMaxValues) throw FormatError(QStringLiteral("bencode: too many values"));
        const char c = _in[pos];
        if (c >= '0' && c <= '9') {
            QByteArrayView s;
            const qsizetype end = string(pos, s);
            out = BValue::view(s);
            return end;
        }
        if (c == 'i') {
            const qsizetype e = _in.indexOf('e', pos + 1);
            if (e < 0) throw FormatError(QStringLiteral("bencode: unterminated int"));
            out = BValue(parseInteger(pos + 1, e, true, QStringLiteral("bencode: bad integer at ")));
            return e + 1;
        }
        if (c == 'l' || c == 'd') {
            // depth is the number of containers already open: the 64th nested list comes with 63
            // and passes, the 65th comes with 64 and throws before the recursion goes deeper.
            if (depth >= Bencode::kMaxDepth) throw FormatError(QStringLiteral("bencode: nesting too deep at ") + QString::number(pos));
            return c == 'l' ? list(pos, out, depth + 1) : dict(pos, out, depth + 1);
        }
        throw FormatError(QStringLiteral("bencode: bad type 0x") + QString::number(uchar(c), 16) + QStringLiteral(" at ") +
                          QString::number(pos));
    }

    // Reads a byte string at `pos` (its length need not start with a digit); returns the offset behind it.
    qsizetype string(qsizetype pos, QByteArrayView &out) {
        // In "4:spam" at offset 0 the colon is at 1, the string covers offsets 2 to 5, and 6 is
        // returned.
        const qsizetype colon = _in.indexOf(':', pos);
        if (colon < 0) throw FormatError(QStringLiteral("bencode: missing colon"));
        const qint64 length = parseInteger(pos, colon, false, QStringLiteral("bencode: bad length at "));
        // colon < size, so the subtraction cannot overflow and the bytes left are never negative.
        if (length > _in.size() - colon - 1) throw FormatError(QStringLiteral("bencode: string overrun"));
        out = _in.sliced(colon + 1, qsizetype(length));
        return colon + 1 + qsizetype(length);
    }

private:
    qsizetype list(qsizetype pos, BValue &out, int depth) {
        out = BValue(BValue::List());
        BValue::List &items = out.list();
        qsizetype at = pos + 1;
        while (at < _in.size() && _in[at] != 'e') {
            // Decoded in place: the nested call writes only to this item and never grows this
            // vector, so the reference holds.
            items.emplace_back();
            at = value(at, items.back(), depth);
        }
        return endBehind(at);
    }

    qsizetype dict(qsizetype pos, BValue &out, int depth) {
        out = BValue(BValue::Dict());
        BValue::Dict &entries = out.dict();
        // Empty while the dictionary is short, which is what selects the linear scan below. Its
        // keys view the input bytes, not the entries, so they survive a reallocation of the
        // vector.
        std::unordered_map<std::string_view, size_t> index;
        qsizetype at = pos + 1;
        while (at < _in.size() && _in[at] != 'e') {
            QByteArrayView key;
            at = string(at, key);
            BValue v;
            at = value(at, v, depth);
            // Find an earlier entry with this key.
            size_t found = entries.size();
            if (!index.empty()) {
                const auto it = index.find(sv(key));
                if (it != index.end()) found = it->second;
            } else {
                for (size_t i = 0; i < entries.size(); ++i) {
                    if (QByteArrayView(entries[i].first) == key) {
                        found = i;
                        break;
                    }
                }
            }
            // A repeat changes no position, so the index stays right: d1:ai1e1:bi2e1:ai3ee gives
            // a=3, then b=2.
            if (found < entries.size()) {
                entries[found].second = std::move(v);
                continue;
            }
            entries.emplace_back(QByteArray::fromRawData(key.data(), key.size()), std::move(v));
            if (!index.empty()) {
                index.emplace(sv(key), entries.size() - 1);
            } else if (entries.size() >= kIndexFrom) {
                for (size_t i = 0; i < entries.size(); ++i) index.emplace(sv(QByteArrayView(entries[i].first)), i);
            }
        }
        return endBehind(at);
    }

    // The end of a list or dictionary whose loop stopped at `at`: behind its "e", or one past the
    // input when it ran to the end without one (also when a nested one did: never further).
    qsizetype endBehind(qsizetype at) const { return std::min(at + 1, _in.size() + 1); }

    // A decimal integer in [from, to): an optional sign and at least one digit, within 64 bits.
    // Lengths (`allowNegative` false) refuse a minus sign.
    qint64 parseInteger(qsizetype from, qsizetype to, bool allowNegative, const QString &failure) const {
        qsizetype i = from;
        bool negative = false;
        if (i < to && (_in[i] == '-' || _in[i] == '+')) {
            negative = _in[i] == '-';
            ++i;
        }
        if (i >= to || (negative && !allowNegative)) throw FormatError(failure + QString::number(from));
        // Accumulate as a negative number so that the lowest 64-bit value fits too.
        qint64 acc = 0;
        constexpr qint64 kMin = std::numeric_limits<qint64>::min();
        for (; i < to; ++i) {
            const char c = _in[i];
            if (c < '0' || c > '9') throw FormatError(failure + QString::number(from));
            const int digit = c - '0';
            // Checks for overflow before it can happen; the division rounds towards zero, as a
            // negative bound needs. With acc at -922337203685477580, digit 8 passes and gives
            // exactly the minimum, while digit 9 moves the bound to -922337203685477579 and
            // throws.
            if (acc < (kMin + digit) / 10) throw FormatError(failure + QString::number(from));
            acc = acc * 10 - digit;
        }
        if (!negative) {
            // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign
            // is refused.
            if (acc == kMin) throw FormatError(failure + QString::number(from));
            return -acc;
        }
        return acc;
    }

    QByteArrayView _in;
    qsizetype _values = 0;
};

void encodeInto(const BValue &value, QByteArray &out) {
    switch (value.kind()) {
    case BValue::Kind::integer:
        out += 'i';
        out += QByteArray::number(value.integer());
        out += 'e';
        return;
    case BValue::Kind::bytes: {
        const QByteArrayView b = value.bytes();
        out += QByteArray::number(b.size());
        out += ':';
        out += b;
        return;
    }
    case BValue::Kind::list:
        out += 'l';
        for (const BValue &item : value.list()) encodeInto(item, out);
        out += 'e';
        return;
    case BValue::Kind::dict: {
        // Sorting pointers leaves the value in its insertion order. The stable sort keeps the
        // order of equal keys, which callers can add through dict(). The entries b=1, a=2 are
        // written as d1:ai2e1:bi1ee.
        std::vector<const BValue::Dict::value_type *> sorted;
        sorted.reserve(value.dict().size());
        for (const auto &entry : value.dict()) sorted.push_back(&entry);
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto *a, const auto *b) {
            return QByteArrayView(a->first).compare(QByteArrayView(b->first)) < 0;
        });
        out += 'd';
        for (const auto *entry : sorted) {
            out += QByteArray::number(entry->first.size());
            out += ':';
            out += entry->first;
            encodeInto(entry->second, out);
        }
        out += 'e';
        return;
    }
    }
}

} // namespace

BValue BValue::view(QByteArrayView bytes) { return BValue(QByteArray::fromRawData(bytes.data(), bytes.size())); }

qint64 BValue::integer() const {
    const qint64 *v = std::get_if<qint64>(&_v);
    return v ? *v : 0;
}

QByteArrayView BValue::bytes() const {
    const QByteArray *v = std::get_if<QByteArray>(&_v);
    return v ? QByteArrayView(*v) : QByteArrayView();
}

const BValue::List &BValue::list() const {
    const List *v = std::get_if<List>(&_v);
    return v ? *v : kEmptyList;
}

const BValue::Dict &BValue::dict() const {
    const Dict *v = std::get_if<Dict>(&_v);
    return v ? *v : kEmptyDict;
}

// Unlike the const overload, this drops the content of a value of another kind and puts an empty
// list in its place.
BValue::List &BValue::list() {
    if (!isList()) _v = List();
    return std::get<List>(_v);
}

BValue::Dict &BValue::dict() {
    if (!isDict()) _v = Dict();
    return std::get<Dict>(_v);
}

const BValue *BValue::find(QByteArrayView key) const {
    const Dict *d = std::get_if<Dict>(&_v);
    if (!d) return nullptr;
    for (const auto &[k, v] : *d) {
        if (QByteArrayView(k) == key) return &v;
    }
    return nullptr;
}

// The key is copied, but a value made by view still depends on its buffer. The returned reference
// may dangle once another key is added, as the vector can move its entries.
BValue &BValue::set(QByteArrayView key, BValue value) {
    Dict &d = dict();
    for (auto &[k, v] : d) {
        if (QByteArrayView(k) == key) {
            v = std::move(value);
            return v;
        }
    }
    d.emplace_back(key.toByteArray(), std::move(value));
    return d.back().second;
}

QByteArray Bencode::encode(const BValue &value) {
    QByteArray out;
    encodeInto(value, out);
    return out;
}

BValue Bencode::decode(QByteArrayView bytes) { return decodePrefix(bytes).first; }

// "i5eXY" gives 5 and offset 3; a lone "l" gives an empty list and offset 2.
std::pair<BValue, qsizetype> Bencode::decodePrefix(QByteArrayView bytes) {
    Decoder decoder(bytes);
    BValue out;
    const qsizetype end = decoder.value(0, out, 0);
    return {std::move(out), end};
}

// Walks the top level itself, because a decoded tree does not record where its values stood. Each
// value is still decoded in full to find its end, so malformed contents throw here too.
std::optional<QByteArrayView> Bencode::rawValue(QByteArrayView bytes) {
    if (bytes.isEmpty() || bytes[0] != 'd') return std::nullopt;
    Decoder decoder(bytes);
    std::optional<QByteArrayView> found;
    qsizetype at = 1;
    while (at < bytes.size() && bytes[at] != 'e') {
        QByteArrayView key;
        at = decoder.string(at, key);
        const qsizetype start = at;
        BValue skipped;
        // The top-level dictionary is depth 1, as in a full decode.
        at = decoder.value(at, skipped, 1);
        // An unterminated value ends one past the input, hence the cut. In d4:infoi7ee the value
        // starts at 7 and ends at 10, which gives i7e.
        if (key == "info") found = bytes.sliced(start, std::min(at, bytes.size()) - start);
    }
    return found;
}

QString Bencode::str(QByteArrayView bytes) {
    // Stateless makes a sequence cut off at the end an error instead of keeping it for a next
    // call; ConvertInitialBom keeps a leading byte order mark.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    // The assignment to QString is what runs the conversion, so hasError has to be asked after it.
    QString text = decoder.decode(bytes);
    if (!decoder.hasError()) return text;
    return QString::fromLatin1(bytes);
}

QString Bencode::str(const BValue *value) {
    if (!value) return QStringLiteral("null");
    switch (value->kind()) {
    case BValue::Kind::integer:
        return QString::number(value->integer());
    case BValue::Kind::bytes:
        return str(value->bytes());
    case BValue::Kind::list:
    case BValue::Kind::dict:
        return str(QByteArrayView(Bencode::encode(*value)));
    }
    return {};
}

} // namespace zorbel
