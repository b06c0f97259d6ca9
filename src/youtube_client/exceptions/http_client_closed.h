#pragma once

#include "youtube_client/exceptions/youtube_kavrel_exception.h"

namespace zorbel {

// Any operation of a YoutubeHttpClient after its close().
class HttpClientClosedException : public YoutubeKavrelException {
public:
    HttpClientClosedException()
        : YoutubeKavrelException(QStringLiteral("The request could not be completed because the YoutubeKavrel's http-client was closed.")) {}
    QString className() const override { return QStringLiteral("HttpClientClosedException"); }
};

} // namespace zorbel
