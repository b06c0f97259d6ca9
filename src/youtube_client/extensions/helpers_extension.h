#pragma once

// Parsing utilities shared by every reader of the YouTube client: typed reads from decoded JSON,
// JSON cut out of page scripts, loose integer texts, URIs and dates. Absent (a missing value or JSON
// null) is passed on rather than failing, unless a failure is stated.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <vector>

#include "core/json.h"
#include "youtube_client/common/parsed_json.h"
#include "youtube_client/common/errors.h"

namespace zorbel {

// ---- texts ----------------------------------------------------------------------------------

// True when the text is absent or empty once white space is trimmed from both ends.
bool isNullOrWhiteSpace(const std::optional<QString> &text);
// The text itself, untrimmed, unless it is only white space; then absent.
std::optional<QString> nullIfWhitespace(const QString &text);
// The text without every character that is not a decimal digit 0-9.
QString stripNonDigits(const QString &text);
// The digits of the text as an integer ("1,234 likes" -> 1234); absent without digits.
std::optional<qint64> parseInt(const std::optional<QString> &text);
// The text as a URI; absent when it is not a valid one.
std::optional<QUrl> toUri(const QString &text);
// The text as an ISO 8601 date and time; absent for an absent text. A text that is no date fails
// with FormatException.
std::optional<QDateTime> tryParseDateTime(const std::optional<QString> &text);
// The JSON object that follows `marker` in the text, or absent. Fails with RangeError when no "{"
// follows the marker, or when the last "}" stands before it, and with FormatException when the
// object is past the decoder's caps (parsed_json.h).
std::optional<ParsedJson> extractJson(const QString &text, const QString &marker);

// The integer syntax of texts: white space at both ends ignored, an optional sign, then decimal
// digits or "0x" and hexadecimal digits. Anything else (or a value beyond 64 bits) is no integer.
std::optional<qint64> tryParseInteger(const QString &text);
// tryParseInteger, failing with FormatException when the text is no integer.
qint64 parseInteger(const QString &text);

// ---- JSON maps --------------------------------------------------------------------------------
// Each read works on the hashed JSON of decoded answers (ParsedJson) and on our own ordered JSON.

template <typename J>
concept JsonValue = nlohmann::detail::is_basic_json<J>::value;

// The type name of a JSON value in the failure texts: String, int, double, bool, List<dynamic>,
// Map<String, dynamic>, Null.
template <JsonValue J>
QString jsonTypeName(const J &value) {
    switch (value.type()) {
    case nlohmann::detail::value_t::string: return QStringLiteral("String");
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned: return QStringLiteral("int");
    case nlohmann::detail::value_t::number_float: return QStringLiteral("double");
    case nlohmann::detail::value_t::boolean: return QStringLiteral("bool");
    case nlohmann::detail::value_t::array: return QStringLiteral("List<dynamic>");
    case nlohmann::detail::value_t::object: return QStringLiteral("Map<String, dynamic>");
    case nlohmann::detail::value_t::null: return QStringLiteral("Null");
    default: return QString::fromLatin1(value.type_name());
    }
}

template <typename T>
struct JsonRead; // specialised for qint64, QString, bool, double and JSON objects below

template <>
struct JsonRead<qint64> {
    static const char *name() { return "int"; }
    template <JsonValue J>
    static bool is(const J &v) { return v.is_number_integer(); }
    template <JsonValue J>
    static qint64 get(const J &v) { return v.is_number_unsigned() ? qint64(v.template get<std::uint64_t>()) : v.template get<std::int64_t>(); }
};
template <>
struct JsonRead<QString> {
    static const char *name() { return "String"; }
    template <JsonValue J>
    static bool is(const J &v) { return v.is_string(); }
    template <JsonValue J>
    static QString get(const J &v) { return QString::fromStdString(v.template get_ref<const std::string &>()); }
};
template <>
struct JsonRead<bool> {
    static const char *name() { return "bool"; }
    template <JsonValue J>
    static bool is(const J &v) { return v.is_boolean(); }
    template <JsonValue J>
    static bool get(const J &v) { return v.template get<bool>(); }
};
template <>
struct JsonRead<double> {
    static const char *name() { return "double"; }
    template <JsonValue J>
    static bool is(const J &v) { return v.is_number_float(); }
    template <JsonValue J>
    static double get(const J &v) { return v.template get<double>(); }
};
// A JSON object, as a copy of the same JSON type.
template <JsonValue O>
struct JsonRead<O> {
    static const char *name() { return "Map<String, dynamic>"; }
    template <JsonValue J>
    static bool is(const J &v) { return v.is_object(); }
    template <JsonValue J>
    static O get(const J &v) { return O(v); }
};

// The value at `key` of a JSON object when it is of type T; absent when the key is missing, holds
// null or `map` is no object. Any other value fails with GeneralException
// "Invalid type: <type of the value> should be <T>".
template <typename T, JsonValue J>
std::optional<T> getT(const J &map, const char *key) {
    if (!map.is_object()) return std::nullopt;
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return std::nullopt;
    if (!JsonRead<T>::is(*it))
        throw GeneralException(QStringLiteral("Invalid type: %1 should be %2").arg(jsonTypeName(*it), QString::fromLatin1(JsonRead<T>::name())));
    return JsonRead<T>::get(*it);
}

// The value at a "/"-separated path of member names and list positions ("contents/0/text").
// Absent where a member is missing, a position is not an integer below the list's length, or a
// step meets something that is neither an object nor a list. A negative position fails with
// RangeError; a final value of another type than T fails with WrongTypeError.
template <JsonValue J>
const J *jsonAtPath(const J &map, const QString &path) {
    const J *current = &map;
    const QStringList segments = path.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (current->is_object()) {
            auto it = current->find(segment.toStdString());
            if (it == current->end()) return nullptr;
            current = &*it;
        } else if (current->is_array()) {
            auto index = tryParseInteger(segment);
            if (!index) return nullptr;
            if (*index < 0) throw RangeError(QStringLiteral("Negative list position %1 in \"%2\"").arg(*index).arg(path));
            if (*index >= qint64(current->size())) return nullptr;
            current = &(*current)[std::size_t(*index)];
        } else {
            return nullptr;
        }
    }
    return current;
}

template <typename T, JsonValue J>
std::optional<T> getJson(const J &map, const QString &path) {
    const J *v = jsonAtPath(map, path);
    if (!v || v->is_null()) return std::nullopt;
    if (!JsonRead<T>::is(*v))
        throw WrongTypeError(QStringLiteral("Value at \"%1\" is %2, not %3").arg(path, jsonTypeName(*v), QString::fromLatin1(JsonRead<T>::name())));
    return JsonRead<T>::get(*v);
}

// The JSON list (or object) at a path without a copy; null when absent or JSON null. A value of
// another type fails with WrongTypeError.
template <JsonValue J>
const J *getJsonList(const J &map, const QString &path) {
    const J *v = jsonAtPath(map, path);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_array()) throw WrongTypeError(QStringLiteral("Value at \"%1\" is %2, not List<dynamic>").arg(path, jsonTypeName(*v)));
    return v;
}
template <JsonValue J>
const J *getJsonMap(const J &map, const QString &path) {
    const J *v = jsonAtPath(map, path);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) throw WrongTypeError(QStringLiteral("Value at \"%1\" is %2, not Map<String, dynamic>").arg(path, jsonTypeName(*v)));
    return v;
}

// ---- lists of texts --------------------------------------------------------------------------

// For each marker in order, the first text holding it is searched with extractJson; the first
// object found is given (as an rvalue) to `build`. When no marker yields one, the failure `makeFailure()` returns
// is thrown.
template <typename Build, typename MakeFailure>
auto extractGenericData(const QStringList &texts, const QStringList &markers, Build build, MakeFailure makeFailure)
    -> decltype(build(std::declval<ParsedJson &&>())) {
    for (const QString &marker : markers) {
        for (const QString &text : texts) {
            if (!text.contains(marker)) continue;
            if (auto found = extractJson(text, marker)) return build(std::move(*found));
            break;
        }
    }
    throw makeFailure();
}

// ---- sequences -------------------------------------------------------------------------------

template <typename List>
auto elementAtSafe(const List &list, qsizetype i) -> std::optional<std::decay_t<decltype(*std::begin(list))>> {
    if (i < 0 || qsizetype(std::size(list)) <= i) return std::nullopt;
    return *(std::begin(list) + i);
}

// ---- URIs ------------------------------------------------------------------------------------

// Percent-decodes a URI component. An invalid escape fails with FormatException.
QString decodeUriComponent(const QString &text);
// Splits "a=1&b=2" into its decoded pairs ("+" reads as a blank); a later name replaces an earlier one.
std::optional<QString> queryParameter(const QString &query, const QString &name);

} // namespace zorbel
