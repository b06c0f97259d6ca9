#pragma once

// YoutubeHttpClient: the HTTP client of every YouTube request. It adds the default headers a
// request does not set itself (names compared without regard to case), validates responses where
// asked (the rate-limit page, 429, other 4xx, 5xx) and fails every operation once it is closed,
// before sending and again when a response arrives.
//
// Always create it with std::make_shared (it hands itself to its running requests).

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/http_client.h"
#include "core/json.h"

namespace zorbel {

// A response whose body has been read whole, with the request it answers.
struct YoutubeResponse {
    QByteArray method;      // of the request
    QUrl requestUrl;        // as requested (before redirects)
    HttpResponse response;  // status, lower-case headers, the URL that answered
    QByteArray body;

    int statusCode() const noexcept { return response.status; }
    QString header(const QString &name) const { return response.header(name); }
    QString text() const { return QString::fromUtf8(body); }
};

class YoutubeHttpClient : public std::enable_shared_from_this<YoutubeHttpClient> {
public:
    YoutubeHttpClient();
    virtual ~YoutubeHttpClient();
    YoutubeHttpClient(const YoutubeHttpClient &) = delete;
    YoutubeHttpClient &operator=(const YoutubeHttpClient &) = delete;

    // The largest body get(), post(), getString() and postString() collect; past it they fail with
    // HttpClientError and the transfer stops.
    static constexpr qint64 kMaxBodyBytes = 64 * 1024 * 1024;

    // The headers added to every request that does not set them itself, in this order.
    virtual HttpHeaderList defaultHeaders() const;
    // The default headers for a request to `url`; a subclass may vary them by host.
    virtual HttpHeaderList defaultHeadersFor(const QUrl &url) const {
        Q_UNUSED(url);
        return defaultHeaders();
    }
    static HttpHeaderList baseDefaultHeaders();

    // The request with the default headers, streamed response; no validation.
    QCoro::Task<HttpResponse> send(HttpRequest request);
    // GET with the whole body; validated only when `validate` is true.
    QCoro::Task<YoutubeResponse> get(QUrl url, HttpHeaderList headers = {}, bool validate = false);
    // POST with the whole body; never validated.
    QCoro::Task<YoutubeResponse> post(QUrl url, QByteArray body, HttpHeaderList headers = {});
    // HEAD; never validated.
    QCoro::Task<HttpResponse> head(QUrl url, HttpHeaderList headers = {});
    // GET, validated, the body as text. A text that is no URL fails with FormatException.
    QCoro::Task<QString> getString(QString url, HttpHeaderList headers = {});
    // POST of the JSON text of `body` with the caller's headers, validated, the body as text.
    QCoro::Task<QString> postString(QString url, Json body, HttpHeaderList headers);
    // The "content-length" header of a HEAD answer (any status) as an integer, or nothing.
    QCoro::Task<std::optional<qint64>> getContentLength(QUrl url);

    // Closes for good; requests in flight fail with HttpClientClosedException.
    void close();
    bool isClosed() const noexcept { return _closed; }

private:
    // Validation of a response (throws the exception it maps to). Accepts anything once closed.
    void _validateResponse(const QByteArray &method, const QUrl &requestUrl, const HttpResponse &response) const;

    static QCoro::Task<HttpResponse> _send(std::shared_ptr<YoutubeHttpClient> self, HttpRequest request);
    static QCoro::Task<YoutubeResponse> _fetch(std::shared_ptr<YoutubeHttpClient> self, HttpRequest request, bool validate);
    static QCoro::Task<HttpResponse> _head(std::shared_ptr<YoutubeHttpClient> self, QUrl url, HttpHeaderList headers);
    static QCoro::Task<std::optional<qint64>> _getContentLength(std::shared_ptr<YoutubeHttpClient> self, QUrl url);
    static QCoro::Task<QString> _text(QCoro::Task<YoutubeResponse> response);
    void _throwIfClosed() const;

    std::shared_ptr<HttpClient> _client;
    bool _closed = false;
};

} // namespace zorbel
