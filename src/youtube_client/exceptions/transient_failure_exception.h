#pragma once

#include "youtube_client/exceptions/youtube_kavrel_exception.h"

namespace zorbel {

// A request that failed on YouTube's side (a 5xx status); a later repeat may succeed.
class TransientFailureException : public YoutubeKavrelException {
public:
    explicit TransientFailureException(QString message) : YoutubeKavrelException(std::move(message)) {}
    QString className() const override { return QStringLiteral("TransientFailureException"); }

    static TransientFailureException httpRequest(const QString &method, const QUrl &url);
};

} // namespace zorbel
