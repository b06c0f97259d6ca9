/*
 * Composes the message for a failure that may pass: fixed advice, then a request line and a
 * response line.
 */
#include "youtube_client/exceptions/transient_failure_exception.h"

namespace zorbel {

// describeRequest() masks key values in the URL. The response line is a constant, so a caller that
// needs the status must keep it elsewhere.
TransientFailureException TransientFailureException::httpRequest(const QString &method, const QUrl &url) {
    return TransientFailureException(
        QStringLiteral("Failed to perform an HTTP request to YouTube due to a transient failure.\n"
                       "In most cases, this error indicates that the problem is on YouTube's side and this is not a bug in the library.\n"
                       "To resolve this error, please wait some time and try again.\n"
                       "If this issue persists, please report it on the project's GitHub page.\n"
                       "Request: ") +
        describeRequest(method, url) + QStringLiteral("\nResponse: ") + describeResponseObject() + QStringLiteral("\n"));
}

} // namespace zorbel
