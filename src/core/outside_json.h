#pragma once

// The one decoder of JSON that comes from outside (site and player answers, page scripts): the
// parser's events build the tree directly, with caps on the size of the text, the nesting depth
// and the keys of one object. Past a cap the decoding stops with the cap's text, never a deep
// recursion or an unbounded tree; everything that walks a decoded tree may then recurse safely.
//
// It serves any nlohmann JSON type: the ordered one of core/json.h (members keep the order of the
// text) and the hashed one the YouTube client reads player answers into. Each caller keeps its own
// caps and turns a cap or a syntax error into its own failure.

#include <QByteArrayView>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorbel::outside_json {

struct Caps {
    qint64 bytes;      // the longest text
    int depth;         // objects and arrays nested deeper than this fail
    std::size_t keys;  // an object with more keys than this fails
};

// A decoding's outcome: the value; or no value and the text of the cap that stopped it (`limit`);
// or no value and the parser's message (`syntaxError`) when the bytes are no JSON.
template <class J>
struct Decoded {
    std::optional<J> value;
    QString limit;
    QString syntaxError;
};

namespace detail {

// Whether objects of the JSON type keep their members in a list (the ordered type). Its own
// insert searches that list, which would make a parse quadratic in the keys of one object, so the
// builder keeps an index of the names beside it.
template <class J>
inline constexpr bool kListedMembers = !requires(typename J::object_t &o) { o.bucket_count(); };

template <class J>
class CappedBuilder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    CappedBuilder(J &root, const Caps &caps) : _root(root), _caps(caps) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(number_integer_t v) { return value(v); }
    bool number_unsigned(number_unsigned_t v) { return value(v); }
    bool number_float(number_float_t v, const string_t &) { return value(v); }
    bool string(string_t &v) { return value(std::move(v)); }
    bool binary(binary_t &v) { return value(J::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(J::object()); }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t &k) {
        Frame &top = _stack.back();
        auto &object = top.node->template get_ref<typename J::object_t &>();
        if constexpr (kListedMembers<J>) {
            // The list itself: members are appended to it directly.
            auto &members = static_cast<typename J::object_t::Container &>(object);
            const auto seen = top.index.find(k);
            if (seen != top.index.end()) {
                _member = &members[seen->second].second; // a later member of the same name replaces the earlier
                *_member = nullptr;
                return true;
            }
            if (!roomForKey(members.size())) return false;
            top.index.emplace(k, members.size());
            members.emplace_back(std::move(k), nullptr);
            _member = &members.back().second;
        } else {
            if (object.find(k) == object.end() && !roomForKey(object.size())) return false;
            _member = &object[std::move(k)]; // a later member of the same name replaces the earlier
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) {
        syntaxError = QString::fromUtf8(e.what());
        return false;
    }

    QString limit;
    QString syntaxError;

private:
    struct NoIndex {};
    struct Frame {
        J *node;
        // member name → position (objects of the ordered type only)
        std::conditional_t<kListedMembers<J>, std::unordered_map<std::string, std::size_t>, NoIndex> index{};
    };

    bool roomForKey(std::size_t count) {
        if (count < _caps.keys) return true;
        limit = QStringLiteral("JSON object with more than %1 keys").arg(_caps.keys);
        return false;
    }
    // Places a value where the parser is: the root, the end of the open array or the member named last.
    J *place(J &&v) {
        if (_stack.empty()) {
            _root = std::move(v);
            return &_root;
        }
        J &top = *_stack.back().node;
        if (top.is_array()) {
            auto &array = top.template get_ref<typename J::array_t &>();
            array.push_back(std::move(v));
            return &array.back();
        }
        *_member = std::move(v);
        return _member;
    }
    bool value(J &&v) {
        place(std::move(v));
        return true;
    }
    bool open(J &&container) {
        if (int(_stack.size()) >= _caps.depth) {
            limit = QStringLiteral("JSON nested deeper than %1 levels").arg(_caps.depth);
            return false;
        }
        _stack.push_back(Frame{place(std::move(container))});
        return true;
    }
    bool close() {
        _stack.pop_back();
        return true;
    }

    J &_root;
    const Caps &_caps;
    std::vector<Frame> _stack;
    J *_member = nullptr;
};

} // namespace detail

template <class J>
Decoded<J> decode(QByteArrayView bytes, const Caps &caps) {
    Decoded<J> out;
    if (bytes.size() > caps.bytes) {
        out.limit = QStringLiteral("JSON text larger than %1 bytes").arg(caps.bytes);
        return out;
    }
    J root;
    detail::CappedBuilder<J> builder(root, caps);
    const char *begin = bytes.data();
    const bool ok = J::sax_parse(begin, begin + bytes.size(), &builder);
    if (!builder.limit.isEmpty()) {
        out.limit = std::move(builder.limit);
    } else if (!ok || !builder.syntaxError.isEmpty()) {
        out.syntaxError = builder.syntaxError.isEmpty() ? QStringLiteral("no JSON") : std::move(builder.syntaxError);
    } else {
        out.value = std::move(root);
    }
    return out;
}

} // namespace zorbel::outside_json
