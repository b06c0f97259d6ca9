/*
 * Holds the base constructor and the request and response wording that the derived exceptions
 * share.
 */
#include "youtube_client/exceptions/youtube_kavrel_exception.h"

#include "youtube_client/youtube_logging.h"

namespace zorbel {

YoutubeKavrelException::YoutubeKavrelException(QString message) : ZorbelError(std::move(message)) {}

QString describeRequest(const QString &method, const QUrl &url) {
    // Redaction works on the percent-encoded form of the URL.
    return method + QLatin1Char(' ') + redactKeys(url.toString(QUrl::FullyEncoded));
}

QString describeResponseObject() { return QStringLiteral("Instance of 'HttpResponse'"); }

} // namespace zorbel
