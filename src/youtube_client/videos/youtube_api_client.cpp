#include "youtube_client/videos/youtube_api_client.h"

#include "youtube_client/youtube_client_settings.h"

namespace zorbel {

YoutubeApiClient::YoutubeApiClient(Json payload, QString apiUrl, Headers headers)
    : _payload(std::move(payload)), _apiUrl(std::move(apiUrl)), _headers(std::move(headers)) {}

Json YoutubeApiClient::toJson() const {
    Json headers = Json::object();
    for (const auto &h : _headers) headers[h.first.toStdString()] = h.second.toStdString();
    Json out = Json::object();
    out["payload"] = _payload;
    out["apiUrl"] = _apiUrl.toStdString();
    out["headers"] = std::move(headers);
    return out;
}

std::shared_ptr<YoutubeApiClient> YoutubeApiClient::ios() {
    // Made again only when the endpoint settings change (tests point them at a local site).
    const QString apiUrl = YoutubeClientSettings::mainSiteOrigin() + QStringLiteral("/youtubei/v1/player?key=") +
                           YoutubeClientSettings::iosPlayerApiKey() + QStringLiteral("&prettyPrint=false");
    static std::shared_ptr<YoutubeApiClient> instance;
    if (instance && instance->apiUrl() == apiUrl) return instance;
    instance = [&apiUrl] {
        Json client = Json::object();
        client["clientName"] = "IOS";
        client["clientVersion"] = "20.10.4";
        client["deviceMake"] = "Apple";
        client["deviceModel"] = "iPhone16,2";
        client["userAgent"] = "com.google.ios.youtube/20.10.4 (iPhone16,2; U; CPU iOS 18_3_2 like Mac OS X;)";
        client["hl"] = "en";
        client["platform"] = "MOBILE";
        client["osName"] = "IOS";
        client["osVersion"] = "18.1.0.22B83";
        client["timeZone"] = "UTC";
        client["gl"] = "US";
        client["utcOffsetMinutes"] = 0;
        Json payload = Json::object();
        payload["context"] = Json::object({{"client", std::move(client)}});
        return std::make_shared<YoutubeApiClient>(std::move(payload), apiUrl);
    }();
    return instance;
}

} // namespace zorbel
