/*
 * Composes the rate-limit message from fixed advice and the method and URL of the refused request.
 */
#include "youtube_client/exceptions/request_limit_exceeded_exception.h"

namespace zorbel {

// Takes no status code: the response line is the constant from describeResponseObject(), so the
// text does not tell a rate-limit page from a status 429.
RequestLimitExceededException RequestLimitExceededException::httpRequest(const QString &method, const QUrl &url) {
    return RequestLimitExceededException(
        QStringLiteral("Failed to perform an HTTP request to YouTube because of rate limiting.\n"
                       "This error indicates that YouTube thinks there were too many requests made from this IP and considers it suspicious.\n"
                       "To resolve this error, please wait some time and try again -or- try injecting an HttpClient that has cookies for an authenticated user.\n"
                       "Unfortunately, there's nothing the library can do to work around this error.\n"
                       "Request: ") +
        describeRequest(method, url) + QStringLiteral("\nResponse: ") + describeResponseObject() + QStringLiteral("\n"));
}

} // namespace zorbel
