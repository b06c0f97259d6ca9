/*
 * Exception type for rate limiting, which handlers can catch by itself or through the base of the
 * client's exceptions.
 */
#pragma once

#include "youtube_client/exceptions/youtube_kavrel_exception.h"

namespace zorbel {

// YouTube answered with its rate-limit page or status 429.
class RequestLimitExceededException : public YoutubeKavrelException {
public:
    QString className() const override { return QStringLiteral("RequestLimitExceededException"); }

    static RequestLimitExceededException httpRequest(const QString &method, const QUrl &url);

private:
    // Private, so that new messages come from httpRequest() and quote the request.
    explicit RequestLimitExceededException(QString message) : YoutubeKavrelException(std::move(message)) {}
};

} // namespace zorbel
