/*
 * Reads typed members out of parsed JSON, converts JSON to and from bytes, and reads and writes
 * ISO date texts. The typed readers go through one lookup that treats a null member like an absent
 * one; a member of the wrong kind throws JsonTypeError instead of passing for absent. The readers
 * with a fallback are thin layers over the optional ones, so a fallback covers absence but not a
 * wrong kind. The date functions stand apart and work in local time.
 */
#include "core/json.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace zorbel {

namespace json {

namespace {

// The pointer leads into obj, so it is good only while obj lives and that member is not changed or
// removed. A value that is no object has no members, so asking it for a key gives null rather than
// an exception.
const Json *find(const Json &obj, const char *key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

[[noreturn]] void wrongKind(const char *key, const char *wanted, const Json &value) {
    throw JsonTypeError(QStringLiteral("\"%1\" should be %2, found %3")
                            .arg(QString::fromUtf8(key), QString::fromUtf8(wanted), QString::fromUtf8(value.type_name())));
}

} // namespace

bool has(const Json &obj, const char *key) { return find(obj, key) != nullptr; }

std::optional<QString> optString(const Json &obj, const char *key) {
    const Json *v = find(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) wrongKind(key, "a text", *v);
    return QString::fromStdString(v->get_ref<const std::string &>());
}

std::optional<qint64> optInt(const Json &obj, const char *key) {
    const Json *v = find(obj, key);
    if (!v) return std::nullopt;
    // Goes by how the number was stored, not by its size: 3 passes, while 3.0 is held as floating
    // point and is refused.
    if (!v->is_number_integer()) wrongKind(key, "an integer", *v);
    if (v->is_number_unsigned()) return qint64(v->get<std::uint64_t>());
    return v->get<std::int64_t>();
}

std::optional<double> optDouble(const Json &obj, const char *key) {
    const Json *v = find(obj, key);
    if (!v) return std::nullopt;
    // Wider than the integer reader: whole numbers are accepted too and converted, so 3 reads as
    // 3.0.
    if (!v->is_number()) wrongKind(key, "a number", *v);
    return v->get<double>();
}

std::optional<bool> optBool(const Json &obj, const char *key) {
    const Json *v = find(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) wrongKind(key, "a bool", *v);
    return v->get<bool>();
}

const Json *optObject(const Json &obj, const char *key) {
    const Json *v = find(obj, key);
    if (!v) return nullptr;
    if (!v->is_object()) wrongKind(key, "an object", *v);
    return v;
}

const Json *optArray(const Json &obj, const char *key) {
    const Json *v = find(obj, key);
    if (!v) return nullptr;
    if (!v->is_array()) wrongKind(key, "a list", *v);
    return v;
}

QString string(const Json &obj, const char *key, const QString &fallback) { return optString(obj, key).value_or(fallback); }
qint64 integer(const Json &obj, const char *key, qint64 fallback) { return optInt(obj, key).value_or(fallback); }
double real(const Json &obj, const char *key, double fallback) { return optDouble(obj, key).value_or(fallback); }
bool boolean(const Json &obj, const char *key, bool fallback) { return optBool(obj, key).value_or(fallback); }

// An empty text counts as present and is returned; an absent or null member throws here, and
// another kind has already thrown in optString.
QString requireString(const Json &obj, const char *key) {
    auto v = optString(obj, key);
    if (!v) throw JsonTypeError(QStringLiteral("\"%1\" is missing").arg(QString::fromUtf8(key)));
    return *v;
}

Json parse(const QByteArray &bytes) {
    try {
        return Json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception &e) {
        // Malformed input leaves as the same exception type as a member of the wrong kind, so
        // callers need to catch only one.
        throw JsonTypeError(QString::fromUtf8(e.what()));
    }
}

QByteArray dump(const Json &value) {
    // Compact output on one line, with non-ASCII text left as UTF-8. The replace handler puts
    // U+FFFD where a string holds invalid UTF-8; the default handler would throw.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

} // namespace json

// Writes no zone, which parseIsoDateTime reads back as local time. The text therefore names a
// moment only together with the machine's time zone.
QString formatIsoLocal(const QDateTime &time) {
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

std::optional<QDateTime> parseIsoDateTime(const QString &text) {
    // The separators are optional, so "20240131" matches like "2024-01-31", and a date alone means
    // midnight. A zone can only follow a time. The \z rejects a trailing newline, which $ would
    // let through.
    static const QRegularExpression re(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?( ?[zZ]|(?:[-+])\d\d(?::?\d\d)?)?)?\z)"));
    const auto m = re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const int year = m.captured(1).toInt();
    const int month = m.captured(2).toInt();
    const int day = m.captured(3).toInt();
    const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
    const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
    const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    int msec = 0;
    // Padding, then cutting to three digits, reads the fraction as milliseconds: "5" becomes 500,
    // and "123456" becomes 123 without rounding.
    if (!m.captured(7).isEmpty()) msec = (m.captured(7) + QStringLiteral("000")).left(3).toInt();
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 59) return std::nullopt;
    // Out-of-range days and an hour of 24 roll over, as ISO readers commonly do.
    QDate date(year, month, 1);
    // Qt's calendar has no year 0, so "0000-01-01" ends here.
    if (!date.isValid()) return std::nullopt;
    // Counting from the first of the month makes the rollover work: 2024-02-30 is February 1 plus
    // 29 days, March 1.
    date = date.addDays(day - 1);
    QDateTime result;
    const QString zone = m.captured(8).trimmed();
    // QTime cannot hold hour 24, so the hour stays 0 here and is added as seconds below.
    const QTime time(0, minute, second, msec);
    if (zone.isEmpty()) {
        result = QDateTime(date, time, Qt::LocalTime).addSecs(qint64(hour) * 3600);
    } else {
        int offset = 0;
        if (zone != QLatin1String("z") && zone != QLatin1String("Z")) {
            const int sign = zone.startsWith(QLatin1Char('-')) ? -1 : 1;
            QString digits = zone.mid(1);
            digits.remove(QLatin1Char(':'));
            offset = sign * (digits.left(2).toInt() * 3600 + (digits.size() > 2 ? digits.mid(2, 2).toInt() * 60 : 0));
        }
        // The offset is how far the zone runs ahead of UTC, so it is subtracted: 12:00+05:30 is
        // 43200 - 19800 = 23400 seconds, 06:30 UTC, then turned into local time.
        result = QDateTime(date, time, Qt::UTC).addSecs(qint64(hour) * 3600 - offset).toLocalTime();
    }
    if (!result.isValid()) return std::nullopt;
    return result;
}

} // namespace zorbel
