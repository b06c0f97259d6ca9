/*
 * Builds the text for a request that failed for good: fixed advice, the request as
 * describeRequest() quotes it, then the status code.
 */
#include "youtube_client/exceptions/fatal_failure_exception.h"

namespace zorbel {

FatalFailureException FatalFailureException::httpRequest(const QString &method, const QUrl &url, int statusCode) {
    // For a 404 the text ends in "Response: (404)" and a line break.
    return FatalFailureException(
        QStringLiteral("Failed to perform an HTTP request to YouTube due to a fatal failure.\n"
                       "In most cases, this error indicates that YouTube most likely changed something, which broke the library.\n"
                       "If this issue persists, please report it on the project's GitHub page.\n"
                       "Request: ") +
        describeRequest(method, url) + QStringLiteral("\nResponse: (") + QString::number(statusCode) + QStringLiteral(")\n"));
}

} // namespace zorbel
