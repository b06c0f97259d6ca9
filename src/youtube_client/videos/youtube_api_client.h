#pragma once

// One client context of the player API: the request body without the video (whose
// "context"/"client" object names the client), the endpoint address and extra request headers.

#include <QList>
#include <QPair>
#include <QString>

#include <memory>

#include "core/json.h"

namespace zorbel {

class YoutubeApiClient {
public:
    using Headers = QList<QPair<QString, QString>>;

    YoutubeApiClient(Json payload, QString apiUrl, Headers headers = {});

    // The payload can change: the iOS context's player request writes its visitor id into
    // "context"/"client", where it stays.
    Json &payload() noexcept { return _payload; }
    const Json &payload() const noexcept { return _payload; }
    const QString &apiUrl() const noexcept { return _apiUrl; }
    const Headers &headers() const noexcept { return _headers; }

    // {"payload": ..., "apiUrl": ..., "headers": {...}}
    Json toJson() const;

    // The iOS app's context, one shared instance created on first use. Its endpoint is
    // mainSiteOrigin + "/youtubei/v1/player?key=" + iosPlayerApiKey + "&prettyPrint=false".
    static std::shared_ptr<YoutubeApiClient> ios();

private:
    Json _payload;
    QString _apiUrl;
    Headers _headers;
};

} // namespace zorbel
