#pragma once

// Asking a site for a page or an API answer read whole: the one request the site readers make
// (and, through sendPage, their probes that read only an answer's head).
// Underneath it is an HttpRequest on the caller's HttpClient, so the client's rules hold (no
// cookie jar, Cookie and Authorization dropped on a redirect to another site or from https to
// http, only http(s)); on top of them one time limit covers the whole exchange and one cap the body.
//
//     PageRequest request{"GET", address, {{"User-Agent", ua}, {"Accept", "text/html"}}, {}, 15s};
//     auto reading = readPage(client, std::move(request));
//     const PageResponse page = co_await std::move(reading);

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>

#include <qcoro/qcorotask.h>

#include "core/http_client.h"

namespace zorbel {

// Request headers as text, in the order they go out. Names are compared without regard to case;
// a name set again keeps its place.
class HeaderMap : public QList<QPair<QString, QString>> {
public:
    using QList<QPair<QString, QString>>::QList;

    // The value of the first header of that name, or a null string.
    QString value(const QString &name) const;
    bool contains(const QString &name) const;
    // Sets the header in the place of the first of that name (dropping later ones), or appends it.
    HeaderMap &set(const QString &name, const QString &value);
    // Removes every header of that name.
    void remove(const QString &name);
    // The lines as the HTTP client sends them (UTF-8).
    HttpHeaderList lines() const;
};

struct PageRequest {
    QByteArray method = "GET";
    QString url;
    HeaderMap headers;
    QByteArray body;                                             // sent for POST
    std::chrono::milliseconds limit = std::chrono::seconds(15); // the whole exchange, body included
    int maxRedirects = 5;                                        // 0: a redirect answer is returned as it is
    // Whether a time-limit failure names the address (without its query, where tokens travel).
    bool limitNamesAddress = true;
    // What a time-limit failure names in place of the address, when not empty.
    QString limitName = QString();
};

// A response read whole: status, final URL, headers and the body.
struct PageResponse {
    int status = 0;
    QUrl url;                       // after redirects
    QMap<QString, QString> headers; // lower-case names
    QByteArray body;
    QString text() const;           // the body decoded in the response's character set (UTF-8 default)
};

// The largest body a page read takes in; a longer one is a failure.
inline constexpr qint64 kMaxPageBody = 32 * 1024 * 1024;

// The address of a page request, parsed strictly. Fails with ZorbelError "Invalid URL: " and the
// address without its query when it cannot be parsed.
QUrl pageUrl(const QString &url);

// Sends the request on the client and reads the whole answer (redirects followed, any status),
// compressed bodies inflated. Fails at once on an address pageUrl refuses; otherwise with the
// client's failure, a TimeoutError past the request's limit, or past kMaxPageBody. A failed read
// stops the body. The client is used only before the first wait.
QCoro::Task<PageResponse> readPage(HttpClient &client, PageRequest request);

// The same request when only the answer's head is wanted, or its body is no page: a probe, or an
// answer that may be the file itself. Returns once the headers are in (redirects followed, any
// status), within the request's limit; the body is the caller's to read, drain or cancel. It comes
// as the server sends it ("Accept-Encoding: identity"), so a ranged probe gets the bytes it asked
// for. Fails as readPage does before the body.
QCoro::Task<HttpResponse> sendPage(HttpClient &client, PageRequest request);

} // namespace zorbel
