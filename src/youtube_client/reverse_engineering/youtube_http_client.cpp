/*
 * Sends HTTP requests through one HttpClient and turns the outcome into a streamed response, a
 * whole body, text or an exception. Every request leaves through _send, which adds the default
 * headers and logs; _fetch reads the body and validates if asked, while _head cancels the body.
 * The public methods pack their arguments and start static coroutines that hold a shared pointer
 * to the client, so it outlives its running requests. Since close() can run while one is
 * suspended, _closed is tested before sending and again once _fetch or _head has its answer.
 */
#include "youtube_client/reverse_engineering/youtube_http_client.h"

#include "youtube_client/common/errors.h"
#include "youtube_client/exceptions/fatal_failure_exception.h"
#include "youtube_client/exceptions/http_client_closed.h"
#include "youtube_client/exceptions/request_limit_exceeded_exception.h"
#include "youtube_client/exceptions/transient_failure_exception.h"
#include "youtube_client/extensions/helpers_extension.h"
#include "youtube_client/youtube_client_settings.h"
#include "youtube_client/youtube_logging.h"

namespace zorbel {

namespace {

bool hasHeader(const HttpHeaderList &headers, const QByteArray &name) {
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// An empty suffix must count as no match: every host name ends with the empty string, so without
// that test any URL with a /sorry/ path would match.
bool isRateLimitPage(const QUrl &url) {
    const QString suffix = YoutubeClientSettings::rateLimitDomainSuffix();
    return !suffix.isEmpty() && url.host().endsWith(suffix, Qt::CaseInsensitive) && url.path().startsWith(QLatin1String("/sorry/"));
}

} // namespace

YoutubeHttpClient::YoutubeHttpClient() : _client(std::make_shared<HttpClient>()) {}

YoutubeHttpClient::~YoutubeHttpClient() { _client->close(); }

HttpHeaderList YoutubeHttpClient::baseDefaultHeaders() {
    return {
        {"user-agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/96.0.4664.18 Safari/537.36"},
        {"cookie", "CONSENT=YES+cb"},
        {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
                   "application/signed-exchange;v=b3;q=0.9"},
        {"accept-language", "en-US,en;q=0.5"},
    };
}

HttpHeaderList YoutubeHttpClient::defaultHeaders() const { return baseDefaultHeaders(); }

void YoutubeHttpClient::close() {
    // The flag is set first, so that a request failing because of the next line already finds it
    // set and reports HttpClientClosedException instead of the raw HttpClientError.
    _closed = true;
    _client->close();
}

void YoutubeHttpClient::_throwIfClosed() const {
    if (_closed) throw HttpClientClosedException();
}

void YoutubeHttpClient::_validateResponse(const QByteArray &method, const QUrl &requestUrl, const HttpResponse &response) const {
    if (_closed) return;
    const QString m = QString::fromLatin1(method);
    // The rate-limit page is usually reached by a redirect, so the URL that answered counts too.
    if (isRateLimitPage(requestUrl) || isRateLimitPage(response.url)) throw RequestLimitExceededException::httpRequest(m, requestUrl);
    // The order matters: 429 has to be caught before the general 4xx test, or it would end as a
    // fatal failure. So 503 is transient, 429 a request limit, 404 fatal, and 200 passes.
    const int status = response.status;
    if (status >= 500) throw TransientFailureException::httpRequest(m, requestUrl);
    if (status == 429) throw RequestLimitExceededException::httpRequest(m, requestUrl);
    if (status >= 400) throw FatalFailureException::httpRequest(m, requestUrl, status);
}

QCoro::Task<HttpResponse> YoutubeHttpClient::send(HttpRequest request) { return _send(shared_from_this(), std::move(request)); }

QCoro::Task<HttpResponse> YoutubeHttpClient::_send(std::shared_ptr<YoutubeHttpClient> self, HttpRequest request) {
    self->_throwIfClosed();
    // The caller's own header wins: "Accept" in the request keeps the default "accept" out.
    // Appended defaults are seen by the next hasHeader call, so a name listed twice among them
    // goes out once.
    for (const auto &h : self->defaultHeadersFor(request.url))
        if (!hasHeader(request.headers, h.first)) request.headers.append(h);

    // Logging has to come before the request is moved away, and after the defaults are in, so that
    // the header line shows the full set.
    qCDebug(lcYoutubeHttpClient).noquote()
        << QStringLiteral("Sending request: ") + describeRequest(QString::fromLatin1(request.method), request.url);
    qCDebug(lcYoutubeHttpClient).noquote() << QStringLiteral("Request headers: ") + redactedHeaderMap(request.headers);
    qCDebug(lcYoutubeHttpClient).noquote() << QStringLiteral("Request body: ") + redactKeys(QString::fromUtf8(request.body));

    try {
        auto sending = self->_client->send(std::move(request));
        co_return co_await std::move(sending);
    } catch (const HttpClientError &e) {
        // The underlying client was closed under the request by our close().
        if (self->_closed && e.kind() == HttpClientError::Kind::Closed) throw HttpClientClosedException();
        throw;
    }
}

QCoro::Task<YoutubeResponse> YoutubeHttpClient::_fetch(std::shared_ptr<YoutubeHttpClient> self, HttpRequest request, bool validate) {
    YoutubeResponse out;
    out.method = request.method;
    out.requestUrl = request.url;
    auto sending = _send(self, std::move(request));
    out.response = co_await std::move(sending);
    // _send has already returned while the body is still streaming, so its handler cannot see a
    // close() that happens now; the same translation is needed here.
    try {
        // The body's own reader stops past the cap, as every whole-body read of the core does.
        auto reading = out.response.body->readAll(kMaxBodyBytes);
        out.body = co_await std::move(reading);
    } catch (const HttpClientError &e) {
        if (self->_closed && e.kind() == HttpClientError::Kind::Closed) throw HttpClientClosedException();
        throw;
    }
    // A close() during the read fails the call even if the body came in whole. This has to precede
    // validation, which lets any response through once closed.
    self->_throwIfClosed();
    // Validation follows the whole read, so an error page larger than the cap fails with
    // HttpClientError, not by its status.
    if (validate) self->_validateResponse(out.method, out.requestUrl, out.response);
    co_return out;
}

QCoro::Task<YoutubeResponse> YoutubeHttpClient::get(QUrl url, HttpHeaderList headers, bool validate) {
    HttpRequest r;
    r.method = "GET";
    r.url = std::move(url);
    r.headers = std::move(headers);
    return _fetch(shared_from_this(), std::move(r), validate);
}

QCoro::Task<YoutubeResponse> YoutubeHttpClient::post(QUrl url, QByteArray body, HttpHeaderList headers) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return _fetch(shared_from_this(), std::move(r), false);
}

QCoro::Task<HttpResponse> YoutubeHttpClient::head(QUrl url, HttpHeaderList headers) {
    return _head(shared_from_this(), std::move(url), std::move(headers));
}

QCoro::Task<HttpResponse> YoutubeHttpClient::_head(std::shared_ptr<YoutubeHttpClient> self, QUrl url, HttpHeaderList headers) {
    HttpRequest r;
    r.method = "HEAD";
    r.url = std::move(url);
    r.headers = std::move(headers);
    auto sending = _send(self, std::move(r));
    HttpResponse response = co_await std::move(sending);
    response.body->cancel();
    self->_throwIfClosed();
    co_return response;
}

QCoro::Task<QString> YoutubeHttpClient::_text(QCoro::Task<YoutubeResponse> response) {
    const YoutubeResponse r = co_await std::move(response);
    co_return r.text();
}

QCoro::Task<QString> YoutubeHttpClient::getString(QString url, HttpHeaderList headers) {
    const QUrl parsed(url, QUrl::StrictMode);
    // This method is no coroutine, so an invalid URL throws straight from the call and not from
    // awaiting the task.
    if (!parsed.isValid()) throw FormatException(QStringLiteral("Invalid URL"), redactKeys(url));
    return _text(get(parsed, std::move(headers), true));
}

QCoro::Task<QString> YoutubeHttpClient::postString(QString url, Json body, HttpHeaderList headers) {
    HttpRequest r;
    r.method = "POST";
    r.url = QUrl(url);
    r.headers = std::move(headers);
    r.body = json::dump(body);
    return _text(_fetch(shared_from_this(), std::move(r), true));
}

QCoro::Task<std::optional<qint64>> YoutubeHttpClient::getContentLength(QUrl url) {
    return _getContentLength(shared_from_this(), std::move(url));
}

QCoro::Task<std::optional<qint64>> YoutubeHttpClient::_getContentLength(std::shared_ptr<YoutubeHttpClient> self, QUrl url) {
    auto heading = _head(self, std::move(url), {});
    const HttpResponse response = co_await std::move(heading);
    const QString value = response.header(QStringLiteral("content-length"));
    // A null string is taken as a missing header; any other value, even an empty one, goes to
    // tryParseInteger.
    if (value.isNull()) co_return std::nullopt;
    co_return tryParseInteger(value);
}

} // namespace zorbel
