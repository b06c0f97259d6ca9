#pragma once

// JSON as files and peers see it: nlohmann ordered_json keeps key order and tells integers from
// reals. Typed reads treat a missing key or null as absent and fail on a value of the wrong kind.

#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/app_error.h"

namespace zorbel {

using Json = nlohmann::ordered_json;

class JsonTypeError : public ZorbelError {
public:
    using ZorbelError::ZorbelError;
};

inline std::string toStd(const QString &s) { return s.toStdString(); }
inline QString fromStd(const std::string &s) { return QString::fromStdString(s); }

namespace json {

// Present and not null.
bool has(const Json &obj, const char *key);

std::optional<QString> optString(const Json &obj, const char *key);
std::optional<qint64> optInt(const Json &obj, const char *key);   // a real fails
std::optional<double> optDouble(const Json &obj, const char *key); // an integer counts
std::optional<bool> optBool(const Json &obj, const char *key);
const Json *optObject(const Json &obj, const char *key);
const Json *optArray(const Json &obj, const char *key);

QString string(const Json &obj, const char *key, const QString &fallback = {});
qint64 integer(const Json &obj, const char *key, qint64 fallback = 0);
double real(const Json &obj, const char *key, double fallback = 0);
bool boolean(const Json &obj, const char *key, bool fallback = false);

// Required text: missing or of another kind fails.
QString requireString(const Json &obj, const char *key);

// Parses text; throws JsonTypeError with the parser's message when it is not JSON.
Json parse(const QByteArray &bytes);
// Compact form, UTF-8.
QByteArray dump(const Json &value);

inline Json str(const QString &s) { return Json(s.toStdString()); }

} // namespace json

// ISO 8601 local date and time without a zone: YYYY-MM-DDTHH:MM:SS.mmm
QString formatIsoLocal(const QDateTime &time);

// Reads the ISO 8601 forms a date-time may be stored in: "YYYY-MM-DD", "YYYYMMDD", followed by
// "T" or a blank and HH, HH:MM or HH:MM:SS (colons optional), a fraction of any length after "." or
// ",", and "Z" or +HH[:MM] / -HH[:MM]. A time with a zone is given back in local time.
std::optional<QDateTime> parseIsoDateTime(const QString &text);

} // namespace zorbel
