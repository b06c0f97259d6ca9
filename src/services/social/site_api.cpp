#include "services/social/site_api.h"

#include <QUrl>

#include <chrono>

#include "core/async.h"
#include "core/outside_json.h"

namespace zorbel::social {

namespace {

QCoro::Task<PageResponse> exchange(FetchContext *ctx, ApiRequest request) {
    HttpRequest req;
    req.method = request.method;
    req.url = QUrl(request.url, QUrl::StrictMode);
    if (!req.url.isValid() || req.url.host().isEmpty())
        throw HttpClientError(HttpClientError::Kind::BadUrl, QStringLiteral("Invalid URL: ") + request.url);
    req.headers = std::move(request.headers);
    req.body = std::move(request.body);
    req.maxRedirects = request.maxRedirects;
    req.headersTimeout = std::chrono::seconds(request.timeoutSec);
    // Only the call above touches the context: past the first wait the context may be gone (a timed
    // out exchange goes on until its client is closed).
    auto sending = ctx->http().send(std::move(req));
    auto reading = readWholeResponse(std::move(sending), std::make_shared<std::shared_ptr<HttpBody>>());
    co_return co_await std::move(reading);
}

outside_json::Decoded<Json> decode(QByteArrayView bytes) {
    auto decoded = outside_json::decode<Json>(bytes, {kSiteJsonBytes, kSiteJsonDepth, kSiteJsonKeys});
    if (!decoded.limit.isEmpty()) throw JsonTypeError(decoded.limit);
    return decoded;
}

} // namespace

QCoro::Task<PageResponse> siteSend(FetchContext &ctx, ApiRequest request) {
    const auto limit = std::chrono::seconds(request.timeoutSec);
    auto exchanging = exchange(&ctx, std::move(request));
    auto limited = withTimeout(std::move(exchanging), limit);
    PageResponse response = co_await std::move(limited);
    co_return response;
}

QCoro::Task<std::optional<PageResponse>> siteTrySend(FetchContext &ctx, ApiRequest request) {
    try {
        auto sending = siteSend(ctx, std::move(request));
        PageResponse response = co_await std::move(sending);
        co_return response;
    } catch (...) {
        co_return std::nullopt;
    }
}

Json decodeSiteJson(QByteArrayView bytes, const char *what) {
    auto d = decode(bytes);
    if (!d.value) throw JsonTypeError(QStringLiteral("%1 is no JSON (%2)").arg(QString::fromLatin1(what), d.syntaxError));
    return std::move(*d.value);
}

std::optional<Json> tryDecodeSiteJson(QByteArrayView bytes) { return decode(bytes).value; }

const Json *objectAt(const Json &root, std::initializer_list<const char *> path) {
    const Json *at = &root;
    for (const char *step : path) {
        if (!at->is_object())
            throw JsonTypeError(QStringLiteral("\"%1\" is inside %2, not an object")
                                    .arg(QString::fromUtf8(step), QString::fromUtf8(at->type_name())));
        at = json::optObject(*at, step);
        if (!at) return nullptr;
    }
    return at;
}

} // namespace zorbel::social
