/*
 * Converts between what sites send and what the readers hold: text to a URI component, a lone
 * address to a format, a JSON number to a qint64.
 */
#include "services/social/site_request.h"

#include <QUrl>

#include "core/app_error.h"

namespace zorbel::social {

// "a b/é" gives "a%20b%2F%C3%A9": the UTF-8 bytes are encoded, and the result is ASCII, so Latin-1
// loses nothing.
QString uriComponent(const QString &text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!~*'()")));
}

VideoFormat singleMp4Format(const QString &formatId, const QString &url) {
    VideoFormat format;
    format.formatId = formatId;
    format.ext = QStringLiteral("mp4");
    format.vcodec = QStringLiteral("h264");
    format.acodec = QStringLiteral("aac");
    format.url = url;
    return format;
}

std::optional<qint64> wholeNumber(const Json &obj, const char *key) {
    if (!json::has(obj, key)) return std::nullopt;
    const Json &value = obj.at(key);
    if (value.is_number_integer()) return json::optInt(obj, key);
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Whole numbers a qint64 holds; NaN fails the test too.
        if (!(number > -9.2e18 && number < 9.2e18))
            throw JsonTypeError(QStringLiteral("\"%1\" is out of range").arg(QString::fromUtf8(key)));
        // The cast cuts toward zero (12.9 gives 12, -12.9 gives -12). The range test must come
        // first, since converting a double beyond qint64 is undefined.
        return qint64(number);
    }
    throw JsonTypeError(QStringLiteral("\"%1\" should be a number, found %2").arg(QString::fromUtf8(key), QString::fromUtf8(value.type_name())));
}

} // namespace zorbel::social
