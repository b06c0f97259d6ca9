#include "youtube_client/common/parsed_json.h"

#include <QString>

#include <vector>

#include "youtube_client/common/errors.h"

namespace zorbel {

namespace {

// Builds the tree from the parser's events (the parser itself keeps its state on the heap), with
// the depth and key caps. A cap stops the parser and is reported by `limit`.
class CappedBuilder {
public:
    using number_integer_t = ParsedJson::number_integer_t;
    using number_unsigned_t = ParsedJson::number_unsigned_t;
    using number_float_t = ParsedJson::number_float_t;
    using string_t = ParsedJson::string_t;
    using binary_t = ParsedJson::binary_t;

    explicit CappedBuilder(ParsedJson &root) : _root(root) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(number_integer_t v) { return value(v); }
    bool number_unsigned(number_unsigned_t v) { return value(v); }
    bool number_float(number_float_t v, const string_t &) { return value(v); }
    bool string(string_t &v) { return value(std::move(v)); }
    bool binary(binary_t &v) { return value(ParsedJson::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(ParsedJson::object()); }
    bool start_array(std::size_t) { return open(ParsedJson::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t &k) {
        auto &object = _stack.back()->get_ref<ParsedJson::object_t &>();
        if (object.size() >= kMaxParsedJsonKeys && object.find(k) == object.end()) {
            limit = QStringLiteral("JSON object with more than %1 keys").arg(kMaxParsedJsonKeys);
            return false;
        }
        _member = &object[std::move(k)]; // a later member of the same name replaces the earlier
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) {
        syntaxError = true;
        return false;
    }

    QString limit;
    bool syntaxError = false;

private:
    // Places a value where the parser is: the root, the end of the open array or the member named last.
    ParsedJson *place(ParsedJson &&v) {
        if (_stack.empty()) {
            _root = std::move(v);
            return &_root;
        }
        ParsedJson &top = *_stack.back();
        if (top.is_array()) {
            auto &array = top.get_ref<ParsedJson::array_t &>();
            array.push_back(std::move(v));
            return &array.back();
        }
        *_member = std::move(v);
        return _member;
    }
    bool value(ParsedJson &&v) {
        place(std::move(v));
        return true;
    }
    bool open(ParsedJson &&container) {
        if (int(_stack.size()) >= kMaxParsedJsonDepth) {
            limit = QStringLiteral("JSON nested deeper than %1 levels").arg(kMaxParsedJsonDepth);
            return false;
        }
        _stack.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        _stack.pop_back();
        return true;
    }

    ParsedJson &_root;
    std::vector<ParsedJson *> _stack;
    ParsedJson *_member = nullptr;
};

} // namespace

std::optional<ParsedJson> tryParseOutsideJson(QByteArrayView bytes) {
    ParsedJson root;
    CappedBuilder builder(root);
    const char *begin = bytes.data();
    const bool ok = ParsedJson::sax_parse(begin, begin + bytes.size(), &builder);
    if (!builder.limit.isEmpty()) throw FormatException(builder.limit);
    if (!ok || builder.syntaxError) return std::nullopt;
    return root;
}

ParsedJson parseOutsideJson(QByteArrayView bytes, const char *what) {
    auto decoded = tryParseOutsideJson(bytes);
    if (!decoded) throw FormatException(QStringLiteral("%1 is no JSON").arg(QString::fromLatin1(what)));
    return std::move(*decoded);
}

} // namespace zorbel
