#pragma once

#include "youtube_client/exceptions/youtube_kavrel_exception.h"

namespace zorbel {

// A request that failed in a way a repeat will not mend (a 4xx status, a changed page).
class FatalFailureException : public YoutubeKavrelException {
public:
    explicit FatalFailureException(QString message) : YoutubeKavrelException(std::move(message)) {}
    QString className() const override { return QStringLiteral("FatalFailureException"); }

    // From the request (method and URL) and the status code of its response.
    static FatalFailureException httpRequest(const QString &method, const QUrl &url, int statusCode);
};

} // namespace zorbel
