#include "youtube_client/videos/video_controller.h"

#include "youtube_client/common/errors.h"
#include "youtube_client/extensions/helpers_extension.h"
#include "youtube_client/youtube_client_settings.h"

namespace zorbel::youtube {

namespace {

template <typename J>
QString requireText(const J &json, const char *path) {
    auto v = getJson<QString>(json, QString::fromLatin1(path));
    if (!v) throw MissingValueError(QStringLiteral("Missing text at \"%1\"").arg(QString::fromLatin1(path)));
    return *v;
}

// The text form of a JSON value: a text as it is, anything else as JSON.
std::string textOf(const ParsedJson &value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

void setVisitorData(Json &payload, const QString &visitorData) {
    payload["context"]["client"]["visitorData"] = visitorData.toStdString();
}

} // namespace

VideoController::VideoController(std::shared_ptr<YoutubeHttpClient> httpClient) : _httpClient(std::move(httpClient)) {}

QCoro::Task<PlayerResponse> VideoController::getPlayerResponse(VideoId videoId, std::shared_ptr<YoutubeApiClient> context,
                                                               std::shared_ptr<WatchPage> watchPage) {
    return _getPlayerResponse(shared_from_this(), std::move(videoId), std::move(context), std::move(watchPage));
}

QCoro::Task<PlayerResponse> VideoController::_getPlayerResponse(std::shared_ptr<VideoController> self, VideoId videoId,
                                                                std::shared_ptr<YoutubeApiClient> context,
                                                                std::shared_ptr<WatchPage> watchPage) {
    Json &payload = context->payload();
    if (!getJsonMap(payload, QStringLiteral("context")) || !getJsonMap(payload, QStringLiteral("context/client")))
        throw MissingValueError(QStringLiteral("The client context has no \"context\"/\"client\" object"));
    const std::optional<QString> userAgent = getJson<QString>(payload, QStringLiteral("context/client/userAgent"));
    const ParsedJson *ytCfg = watchPage ? &watchPage->ytCfg() : nullptr;

    Json body = Json::object();
    for (auto it = payload.begin(); it != payload.end(); ++it) body[it.key()] = it.value();
    body["videoId"] = videoId.value().toStdString();
    if (ytCfg && ytCfg->contains("STS")) {
        Json playback = Json::object();
        playback["html5Preference"] = "HTML5_PREF_WANTS";
        playback["signatureTimestamp"] = textOf(ytCfg->at("STS"));
        body["playbackContext"] = Json::object({{"contentPlaybackContext", std::move(playback)}});
    }
    if (getJson<QString>(payload, QStringLiteral("context/client/clientName")) == QStringLiteral("IOS")) {
        auto extracting = _extractVisitorData(self, userAgent);
        const QString visitorData = co_await std::move(extracting);
        // The body shares the payload's context: the visitor id stays in the context.
        setVisitorData(payload, visitorData);
        setVisitorData(body, visitorData);
    }

    QList<QPair<QString, QString>> headers;
    if (userAgent) headers.append({QStringLiteral("User-Agent"), *userAgent});
    headers.append({QStringLiteral("X-Youtube-Client-Name"), requireText(payload, "context/client/clientName")});
    headers.append({QStringLiteral("X-Youtube-Client-Version"), requireText(payload, "context/client/clientVersion")});
    if (ytCfg) headers.append({QStringLiteral("X-Goog-Visitor-Id"), requireText(*ytCfg, "INNERTUBE_CONTEXT/client/visitorData")});
    headers.append({QStringLiteral("Origin"), YoutubeClientSettings::mainSiteOrigin()});
    headers.append({QStringLiteral("Sec-Fetch-Mode"), QStringLiteral("navigate")});
    headers.append({QStringLiteral("Content-Type"), QStringLiteral("application/json")});
    if (watchPage) headers.append({QStringLiteral("Cookie"), watchPage->cookieString()});
    for (const auto &extra : context->headers()) {
        auto same = std::find_if(headers.begin(), headers.end(), [&](const auto &h) { return h.first == extra.first; });
        if (same != headers.end()) same->second = extra.second;
        else headers.append(extra);
    }
    HttpHeaderList wire;
    for (const auto &h : headers) wire.append({h.first.toUtf8(), h.second.toUtf8()});

    auto posting = self->_httpClient->postString(context->apiUrl(), std::move(body), std::move(wire));
    const QString text = co_await std::move(posting);
    co_return PlayerResponse::parse(text);
}

QCoro::Task<QString> VideoController::_extractVisitorData(std::shared_ptr<VideoController> self, std::optional<QString> userAgent) {
    // A copy: QCoro's co_return moves from an lvalue it is given.
    if (self->_visitorData) co_return QString(*self->_visitorData);
    if (!userAgent) throw MissingValueError(QStringLiteral("The client context has no user agent for the visitor id request"));
    HttpHeaderList headers;
    headers.append({QByteArray("User-Agent"), userAgent->toUtf8()});
    headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
    auto fetching = self->_httpClient->getString(YoutubeClientSettings::mainSiteOrigin() + QStringLiteral("/sw.js_data"), headers);
    QString text = co_await std::move(fetching);
    if (text.startsWith(QLatin1String(")]}'"))) text = text.mid(4);
    const QByteArray bytes = text.toUtf8();
    const ParsedJson decoded = parseOutsideJson(bytes, "The visitor data");
    if (!decoded.is_array()) throw WrongTypeError(QStringLiteral("Invalid type: %1 should be List<dynamic>").arg(jsonTypeName(decoded)));
    const ParsedJson *value = jsonAtPath(decoded, QStringLiteral("0/2/0/0/13"));
    if (!value || value->is_null()) throw MissingValueError(QStringLiteral("The visitor data has no visitor id"));
    if (!value->is_string()) throw WrongTypeError(QStringLiteral("Invalid type: %1 should be String").arg(jsonTypeName(*value)));
    self->_visitorData = QString::fromStdString(value->get<std::string>());
    co_return QString(*self->_visitorData);
}

} // namespace zorbel::youtube
