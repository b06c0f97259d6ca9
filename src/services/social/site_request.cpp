#include "services/social/site_request.h"

#include <QUrl>

#include "core/async.h"
#include "models/app_error.h"

namespace zorbel::social {

namespace {

QUrl parsedUrl(const QString &url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (url.isEmpty() || !parsed.isValid())
        throw ZorbelError(QStringLiteral("Invalid URL: %1").arg(QUrl(url).toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)));
    return parsed;
}

} // namespace

QCoro::Task<PageResponse> requestPage(FetchContext &ctx, SiteRequest request) {
    const QUrl target = parsedUrl(request.url);
    HttpRequest http;
    http.method = request.method;
    http.url = target;
    for (const auto &[name, value] : request.headers) http.headers.append({name.toUtf8(), value.toUtf8()});
    http.body = request.body;
    http.allowCompression = true; // pages and JSON: Qt inflates them
    http.headersTimeout = request.limit;
    auto holder = std::make_shared<std::shared_ptr<HttpBody>>();
    auto sending = ctx.http().send(std::move(http));
    auto whole = withTimeout(readWholeResponse(std::move(sending), holder), request.limit,
                             target.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo));
    std::exception_ptr failure;
    PageResponse page;
    try {
        page = co_await std::move(whole);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (*holder) (*holder)->cancel(); // a body still arriving stops here
        std::rethrow_exception(failure);
    }
    co_return page;
}

QCoro::Task<std::optional<PageResponse>> tryRequestPage(FetchContext &ctx, SiteRequest request) {
    parsedUrl(request.url); // the one failure that is not an empty answer
    auto requesting = requestPage(ctx, std::move(request));
    std::optional<PageResponse> page;
    try {
        page = co_await std::move(requesting);
    } catch (...) {
        page.reset();
    }
    co_return page;
}

QString uriComponent(const QString &text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!~*'()")));
}

VideoFormat singleMp4Format(const QString &formatId, const QString &url) {
    VideoFormat format;
    format.formatId = formatId;
    format.ext = QStringLiteral("mp4");
    format.vcodec = QStringLiteral("h264");
    format.acodec = QStringLiteral("aac");
    format.url = url;
    return format;
}

std::optional<qint64> wholeNumber(const Json &obj, const char *key) {
    if (!json::has(obj, key)) return std::nullopt;
    const Json &value = obj.at(key);
    if (value.is_number_integer()) return json::optInt(obj, key);
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Whole numbers a qint64 holds; NaN fails the test too.
        if (!(number > -9.2e18 && number < 9.2e18))
            throw JsonTypeError(QStringLiteral("\"%1\" is out of range").arg(QString::fromUtf8(key)));
        return qint64(number);
    }
    throw JsonTypeError(QStringLiteral("\"%1\" should be a number, found %2").arg(QString::fromUtf8(key), QString::fromUtf8(value.type_name())));
}

} // namespace zorbel::social
