#include "youtube_client/exceptions/youtube_kavrel_exception.h"

#include <QRegularExpression>

namespace zorbel {

YoutubeKavrelException::YoutubeKavrelException(QString message) : ZorbelError(std::move(message)) {}

QString describeRequest(const QString &method, const QUrl &url) {
    QString text = url.toString(QUrl::FullyEncoded);
    static const QRegularExpression key(QStringLiteral("([?&]key=)[^&#]*"));
    text.replace(key, QStringLiteral("\\1[redacted]"));
    return method + QLatin1Char(' ') + text;
}

QString describeResponseObject() { return QStringLiteral("Instance of 'HttpResponse'"); }

} // namespace zorbel
