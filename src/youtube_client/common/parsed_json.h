#pragma once

// JSON that comes from outside (player answers, page scripts, the visitor data) is decoded into a
// hashed JSON type: a member is found and inserted in constant time however many keys an object
// has, with keys hashed under the process's random seed so that a server cannot pick colliding
// ones. The decoder is the core's capped one (core/outside_json.h): it caps the size of the text,
// the nesting depth (everything that walks a tree may then recurse safely) and the keys of one
// object. What we write ourselves stays ordered JSON (core/json.h).

#include <QByteArrayView>
#include <QHashFunctions>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace zorbel {

struct SeededStringHash {
    std::size_t operator()(const std::string &s) const noexcept { return qHashBits(s.data(), s.size(), QHashSeed::globalSeed()); }
};

template <class Key, class Value, class... Unused>
class HashedJsonMap : public std::unordered_map<Key, Value, SeededStringHash> {
public:
    using std::unordered_map<Key, Value, SeededStringHash>::unordered_map;
    using key_compare = std::equal_to<Key>; // what the JSON type asks of an object type
};

using ParsedJson = nlohmann::basic_json<HashedJsonMap>;

// A text longer than this (the largest body the YouTube client reads) fails the decoding.
inline constexpr qint64 kMaxParsedJsonBytes = 64 * 1024 * 1024;
// Objects and arrays nested deeper than this fail the decoding.
inline constexpr int kMaxParsedJsonDepth = 512;
// An object with more keys than this fails the decoding.
inline constexpr std::size_t kMaxParsedJsonKeys = 100000;

// The decoded value; absent when the bytes are no JSON. Input past the size, depth or key cap fails with
// FormatException (a limit, not a syntax error: a caller that tries other cuts of a text stops).
std::optional<ParsedJson> tryParseOutsideJson(QByteArrayView bytes);
// The same, failing with FormatException (`what` names the input) when the bytes are no JSON.
ParsedJson parseOutsideJson(QByteArrayView bytes, const char *what);

} // namespace zorbel
