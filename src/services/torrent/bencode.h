#pragma once

// Bencoded data (BEP 3): metainfo files, info dictionaries, extension messages, tracker replies, DHT
// datagrams and metadata messages.
//
// A decoded value is an integer, a byte string, a list or a dictionary. Byte strings and dictionary
// keys of a decoded value point into the input bytes (no copy): a decoded structure lives only as
// long as the buffer it was decoded from; copy what must outlive it (`toByteArray()`).
//
// The input is outside data (peers, DHT nodes, trackers, files): lengths are checked against the
// bytes left without overflow, nesting is limited to kMaxDepth and the number of values to
// kMaxValues, so a hostile input ends in a FormatError, never in a crash or unbounded memory.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/app_error.h"

namespace zorbel {

// Bytes that are not what a format allows. The message begins with the format's word
// ("bencode: ", "torrent: ", "metadata: ").
class FormatError : public ZorbelError {
public:
    using ZorbelError::ZorbelError;
};

class BValue {
public:
    using List = std::vector<BValue>;
    // Insertion-ordered; keys are byte strings. A repeated key replaces the earlier value in place.
    using Dict = std::vector<std::pair<QByteArray, BValue>>;
    enum class Kind { integer, bytes, list, dict };

    BValue() : _v(qint64(0)) {}
    BValue(qint64 value) : _v(value) {}
    BValue(int value) : _v(qint64(value)) {}
    // An owned byte string.
    BValue(QByteArray bytes) : _v(std::move(bytes)) {}
    BValue(const char *text) : _v(QByteArray(text)) {}
    // A String is written as its UTF-8 bytes.
    BValue(const QString &text) : _v(text.toUtf8()) {}
    BValue(List list) : _v(std::move(list)) {}
    BValue(Dict dict) : _v(std::move(dict)) {}

    // A byte string that points into `bytes`, which must outlive the value.
    static BValue view(QByteArrayView bytes);

    Kind kind() const { return Kind(_v.index()); }
    bool isInteger() const { return kind() == Kind::integer; }
    bool isBytes() const { return kind() == Kind::bytes; }
    bool isList() const { return kind() == Kind::list; }
    bool isDict() const { return kind() == Kind::dict; }

    // The value of that kind; a value of another kind gives 0, empty bytes, an empty list or dict.
    qint64 integer() const;
    QByteArrayView bytes() const;
    const List &list() const;
    const Dict &dict() const;
    List &list();
    Dict &dict();

    // The value stored under `key` in a dictionary, or nullptr (also when this is no dictionary).
    const BValue *find(QByteArrayView key) const;
    // Stores `value` under `key`, replacing an earlier value in place. Makes this a dictionary.
    BValue &set(QByteArrayView key, BValue value);

private:
    std::variant<qint64, QByteArray, List, Dict> _v;
};

class Bencode {
public:
    Bencode() = delete;

    // Deepest nesting of lists and dictionaries a decode accepts.
    static constexpr int kMaxDepth = 64;
    // Most values one decode makes.
    static constexpr qsizetype kMaxValues = 4'000'000;

    // The bencoded bytes; dictionary keys sorted by their bytes.
    static QByteArray encode(const BValue &value);
    // The value that starts at offset 0; bytes behind it are ignored.
    static BValue decode(QByteArrayView bytes);
    // The value that starts at offset 0 and the offset just behind it. A list or dictionary that runs
    // to the end of the input without its "e" is accepted and ends one byte past the input.
    static std::pair<BValue, qsizetype> decodePrefix(QByteArrayView bytes);
    // The bytes, exactly as they stand in the input, of the value under "info" of the top-level
    // dictionary (of its last "info" key, the one `decode` keeps), or nothing.
    static std::optional<QByteArrayView> rawValue(QByteArrayView bytes);
    // The value as text: a byte string as strict UTF-8, else one byte per character (ISO 8859-1);
    // an integer its decimal digits; a list or dictionary its encoded bytes read the same way; a
    // missing value "null".
    static QString str(const BValue *value);
    static QString str(const BValue &value) { return str(&value); }
    // Bytes as strict UTF-8, else one byte per character.
    static QString str(QByteArrayView bytes);
};

} // namespace zorbel
