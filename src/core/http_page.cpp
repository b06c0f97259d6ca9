#include "core/http_page.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include "core/async.h"
#include "core/app_error.h"

namespace zorbel {

// --- HeaderMap -------------------------------------------------------------------------------

namespace {

bool sameName(const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

} // namespace

QString HeaderMap::value(const QString &name) const {
    for (const auto &[key, value] : *this)
        if (sameName(key, name)) return value;
    return {};
}

bool HeaderMap::contains(const QString &name) const {
    for (const auto &header : *this)
        if (sameName(header.first, name)) return true;
    return false;
}

HeaderMap &HeaderMap::set(const QString &name, const QString &value) {
    bool placed = false;
    for (qsizetype i = 0; i < size();) {
        if (!sameName(at(i).first, name)) {
            ++i;
        } else if (!placed) {
            (*this)[i++].second = value;
            placed = true;
        } else {
            removeAt(i);
        }
    }
    if (!placed) append({name, value});
    return *this;
}

void HeaderMap::remove(const QString &name) {
    removeIf([&](const auto &h) { return sameName(h.first, name); });
}

HttpHeaderList HeaderMap::lines() const {
    HttpHeaderList list;
    list.reserve(size());
    for (const auto &[name, value] : *this) list.append({name.toUtf8(), value.toUtf8()});
    return list;
}

// --- PageResponse ----------------------------------------------------------------------------

QString PageResponse::text() const {
    static const QRegularExpression charsetPattern(QStringLiteral(R"(charset\s*=\s*["']?([A-Za-z0-9._:-]+))"),
                                                   QRegularExpression::CaseInsensitiveOption);
    const auto match = charsetPattern.match(headers.value(QStringLiteral("content-type")));
    if (match.hasMatch()) {
        QStringDecoder decoder(match.captured(1).toLatin1().constData());
        if (decoder.isValid()) return decoder.decode(body);
    }
    return QString::fromUtf8(body);
}

// --- readPage --------------------------------------------------------------------------------

namespace {

QString shownAddress(const QUrl &url) { return url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo); }

// The response of a request under way, its body read whole. The body goes into `holder` as soon as
// the headers are in, so a caller that gives up can stop it.
QCoro::Task<PageResponse> readWhole(QCoro::Task<HttpResponse> sending, std::shared_ptr<std::shared_ptr<HttpBody>> holder) {
    HttpResponse response = co_await std::move(sending);
    *holder = response.body;
    auto reading = response.body->readAll(kMaxPageBody);
    QByteArray bytes = co_await std::move(reading);
    PageResponse page;
    page.status = response.status;
    page.url = response.url;
    page.headers = response.headers;
    page.body = std::move(bytes);
    co_return page;
}

} // namespace

QUrl pageUrl(const QString &url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (url.isEmpty() || !parsed.isValid()) throw ZorbelError(QStringLiteral("Invalid URL: %1").arg(shownAddress(QUrl(url))));
    return parsed;
}

namespace {

// The HTTP request of a page request; the address parsed strictly.
HttpRequest httpRequest(PageRequest &request, bool compressed) {
    HttpRequest http;
    http.method = request.method;
    http.url = pageUrl(request.url);
    http.headers = request.headers.lines();
    http.body = std::move(request.body);
    http.maxRedirects = request.maxRedirects;
    http.allowCompression = compressed;
    // The request's own limit ends a silent answer with its own text (naming the address); the
    // client's limit on the head is only a backstop behind it, never a race with it.
    http.headersTimeout = request.limit + std::chrono::seconds(1);
    return http;
}

// What a time-limit failure of the request names.
QString limitName(const PageRequest &request, const QUrl &target) {
    if (!request.limitName.isEmpty()) return request.limitName;
    return request.limitNamesAddress ? shownAddress(target) : QString();
}

} // namespace

QCoro::Task<PageResponse> readPage(HttpClient &client, PageRequest request) {
    // Pages and JSON: Qt inflates them, and the body cap counts what it gives.
    HttpRequest http = httpRequest(request, true);
    const QString named = limitName(request, http.url);
    auto holder = std::make_shared<std::shared_ptr<HttpBody>>();
    auto sending = client.send(std::move(http)); // the client is not touched past this line
    auto whole = withTimeout(readWhole(std::move(sending), holder), request.limit, named);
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

QCoro::Task<HttpResponse> sendPage(HttpClient &client, PageRequest request) {
    HttpRequest http = httpRequest(request, false);
    const QString named = limitName(request, http.url);
    auto sending = client.send(std::move(http)); // the client is not touched past this line
    auto head = withTimeout(std::move(sending), request.limit, named);
    HttpResponse response = co_await std::move(head);
    co_return response;
}

} // namespace zorbel
