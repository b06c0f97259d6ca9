#include "core/http_client.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/http1_connection.h"
#include "core/http_headers.h"
#include "core/qt_read_buffer.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QHash>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <libpsl.h>

#include <deque>

namespace zorbel {

namespace {

constexpr qint64 kReadIntoLowWater = 64 * 1024;

// Stores nothing and sends nothing: the Cookie header a caller sets goes out unchanged, and a
// Set-Cookie answer never reaches a later request.
class NullCookieJar : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
};

bool isHttpUrl(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

// Errors Qt reports because of the HTTP status (the answer itself is fine).
bool isStatusError(QNetworkReply::NetworkError e) {
    const int code = int(e);
    // Qt reports status 400 as ProtocolInvalidOperationError, outside the content and server ranges.
    return (code >= 201 && code <= 299) || (code >= 401 && code <= 499) || e == QNetworkReply::ProtocolInvalidOperationError;
}

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const psl_ctx_t *pslContext() {
    static const psl_ctx_t *ctx = []() -> const psl_ctx_t * {
        if (const psl_ctx_t *builtin = psl_builtin()) return builtin;
        return psl_latest(nullptr);
    }();
    return ctx;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Request helpers

HttpRequest &HttpRequest::setHeader(const QByteArray &name, const QByteArray &value) {
    headers.removeIf([&](const auto &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
    headers.append({name, value});
    return *this;
}

QByteArray HttpRequest::header(const QByteArray &name) const {
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return {};
}

// ---------------------------------------------------------------------------------------------
// Shared state

struct HttpClient::Impl {
    std::unique_ptr<QNetworkAccessManager, void (*)(QNetworkAccessManager *)> nam{nullptr, [](QNetworkAccessManager *m) {
                                                                                    if (m) m->deleteLater();
                                                                                }};
    QList<std::weak_ptr<HttpBody::State>> active;
    // The connections of plain http requests, which go over our own HTTP/1.1 (core/http1_connection.h).
    std::shared_ptr<http1::Pool> pool = std::make_shared<http1::Pool>();
    bool closed = false;
};

struct HttpBody::State {
    QPointer<QNetworkReply> reply;        // https (and compressed) requests: Qt's transport
    std::unique_ptr<http1::Exchange> wire; // plain http: our own
    qint64 readMax = 1024 * 1024;          // the block size the waiting reader takes
    bool splicing = false;                 // the waiting reader moves the body into a pipe
    QList<QMetaObject::Connection> connections; // ours only: Qt wires the reply to its HTTP thread too
    std::weak_ptr<HttpClient::Impl> client;
    std::optional<Promise<void>> waker; // send() waiting for the headers
    std::coroutine_handle<> reader;     // a body reader waiting for data
    bool headersIn = false;
    bool finished = false;
    bool cancelled = false;      // by the reader
    bool closedByClient = false; // by HttpClient::close()
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    std::optional<HttpClientError> limitFailure; // headers too slow or too large
    std::optional<qint64> declared;
    qint64 received = 0;
    // The blocks Qt has handed over and not yet read, in order: each readyRead follows one block
    // appended to the reply's buffer. A read of exactly the first one takes Qt's own buffer
    // instead of copying it (QIODevice::read does so when the size asked is that block's).
    std::deque<qint64> blocks;
    qint64 tracked = 0; // bytes in `blocks`
    // The answer's head is on its way from Qt's HTTP thread: a test's virtual clock waits for it.
    std::optional<Clock::IdleHold> awaitingHead{std::in_place};
    std::optional<Clock::IdleHold> awaitingData; // a reader waits for the body's next bytes

    void noteArrival() {
        const qint64 available = reply ? reply->bytesAvailable() : 0;
        if (available > tracked) {
            blocks.push_back(available - tracked);
            tracked = available;
        } else if (available < tracked) {
            blocks.clear(); // read by someone else: the sizes are no longer known
            tracked = 0;
        }
    }
    // What to ask for of `available` bytes, at most `limit`: the first block whole when it fits.
    // Qt's own count of that block, when it can be had, holds also where several blocks came in
    // before one readyRead (Qt then signals once for all of them, which the notes cannot tell).
    qint64 nextRead(qint64 available, qint64 limit) const {
        limit = std::max<qint64>(1, limit);
        const qint64 first = reply ? firstBufferedBlock(reply.data()) : -1;
        if (first > 0 && first <= limit && first <= available) return first;
        if (first < 0 && !blocks.empty() && blocks.front() <= limit && blocks.front() <= available) return blocks.front();
        return std::min(available, limit);
    }
    void noteRead(qint64 n) {
        received += n;
        tracked -= n;
        while (n > 0 && !blocks.empty()) {
            const qint64 take = std::min(n, blocks.front());
            blocks.front() -= take;
            n -= take;
            if (blocks.front() == 0) blocks.pop_front();
        }
        if (tracked <= 0 || blocks.empty()) {
            blocks.clear();
            tracked = 0;
        }
    }

    // Waiters are resumed from the event loop, never from inside a Qt signal or close(): a waiter may
    // close clients and destroy replies, which must not happen under their emitter.
    qint64 lowWater = 1; // bytes a waiting reader wants before it is woken (readInto asks for more)
    bool readable() const {
        if (closedByClient || cancelled) return true;
        if (wire && splicing) return wire->spliceReady();
        if (wire) return wire->ready(std::max<qint64>(1, lowWater), readMax);
        return finished || (reply && reply->bytesAvailable() >= std::max<qint64>(1, lowWater));
    }
    void wake() {
        if (headersIn || finished || closedByClient || cancelled) awaitingHead.reset();
        if (waker) {
            auto p = *waker;
            waker.reset();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [p]() mutable { p.resolve(); }, Qt::QueuedConnection);
        }
        if (reader && readable()) {
            awaitingData.reset();
            auto h = std::exchange(reader, {});
            QMetaObject::invokeMethod(QCoreApplication::instance(), [h]() { h.resume(); }, Qt::QueuedConnection);
        }
    }
    Promise<void> sleep() {
        waker.emplace();
        return *waker;
    }
    void abort() {
        if (wire) wire->abort();
        if (reply) {
            QNetworkReply *r = reply;
            reply = nullptr;
            for (const auto &c : std::exchange(connections, {})) QObject::disconnect(c);
            if (r->isRunning()) r->abort();
            r->deleteLater();
        }
        finished = true;
        wake();
    }
    bool transportFailed() const {
        if (wire) return wire->failure().has_value();
        return error != QNetworkReply::NoError && !isStatusError(error);
    }
    // At the end of what the reply holds: throws when the transfer failed or ended before the
    // declared length; returns when the body is complete.
    void throwIfCut() const {
        if (wire && transportFailed()) {
            if (headersIn && wire->cutShort())
                throw HttpClientError(HttpClientError::Kind::BodyCutShort, QStringLiteral("Connection closed while receiving data"));
            throw failure();
        }
        if (transportFailed()) {
            if (error == QNetworkReply::RemoteHostClosedError && headersIn)
                throw HttpClientError(HttpClientError::Kind::BodyCutShort, QStringLiteral("Connection closed while receiving data"));
            throw failure();
        }
        if (declared && received < *declared)
            throw HttpClientError(HttpClientError::Kind::BodyCutShort, QStringLiteral("Connection closed while receiving data"));
    }
    HttpClientError failure() const {
        if (limitFailure) return *limitFailure;
        if (closedByClient) return HttpClientError(HttpClientError::Kind::Closed, QStringLiteral("HTTP client closed"));
        if (cancelled) return HttpClientError(HttpClientError::Kind::Closed, QStringLiteral("HTTP body cancelled"));
        if (wire && wire->failure())
            return HttpClientError(wire->headerLimitHit() ? HttpClientError::Kind::HeaderLimit : HttpClientError::Kind::Transport,
                                   *wire->failure());
        return HttpClientError(HttpClientError::Kind::Transport, errorText.isEmpty() ? QStringLiteral("Connection failed") : errorText);
    }
};

// ---------------------------------------------------------------------------------------------
// Body

HttpBody::~HttpBody() { cancel(); }

qint64 HttpBody::received() const { return _s->received; }

void HttpBody::cancel() {
    if (_s->cancelled) return;
    _s->cancelled = true;
    _s->abort();
}

bool HttpBody::NextBlock::await_ready() const noexcept {
    _s->readMax = _max;
    return _s->readable();
}

void HttpBody::NextBlock::await_suspend(std::coroutine_handle<> h) noexcept {
    _s->reader = h;
    _s->awaitingData.emplace();
    if (_s->wire) _s->wire->watch(std::max<qint64>(1, _s->lowWater), _s->readMax);
}

std::optional<QByteArray> HttpBody::NextBlock::await_resume() {
    State &s = *_s;
    if (s.closedByClient) throw s.failure();
    if (s.cancelled) return std::nullopt;
    if (s.wire) {
        if (std::optional<QByteArray> block = s.wire->take(_max)) {
            s.received += block->size();
            return block;
        }
        s.throwIfCut();
        return std::nullopt;
    }
    if (s.reply) {
        const qint64 available = s.reply->bytesAvailable();
        if (available > 0) {
            QByteArray block = s.reply->read(s.nextRead(available, _max));
            s.noteRead(block.size());
            return block;
        }
    }
    s.throwIfCut();
    return std::nullopt;
}

std::optional<QByteArray> HttpBody::takeWhole(qint64 maxBlock) {
    State &s = *_s;
    if (s.closedByClient || s.cancelled || s.reader) return std::nullopt;
    if (s.wire) {
        std::optional<QByteArray> block = s.wire->takeWhole(maxBlock);
        if (block) s.received += block->size();
        return block;
    }
    if (!s.reply) return std::nullopt;
    const qint64 available = s.reply->bytesAvailable();
    if (available <= 0) return std::nullopt;
    // Only a block whose size is known: any other read would copy.
    const qint64 first = firstBufferedBlock(s.reply.data());
    const qint64 size = first > 0 ? first : (first < 0 && !s.blocks.empty() ? s.blocks.front() : -1);
    if (size <= 0 || size > maxBlock || size > available) return std::nullopt;
    QByteArray block = s.reply->read(size);
    s.noteRead(block.size());
    return block;
}

// A reader into its own buffer is woken once a good share of the buffer can be filled (or the body
// has ended), not for every few kilobytes that arrive: fewer wake-ups, reads and writes per byte.
bool HttpBody::ReadInto::await_ready() noexcept {
    _s->lowWater = std::clamp<qint64>(_capacity / 4, 1, kReadIntoLowWater);
    _s->readMax = _capacity;
    if (_s->reply) _s->lowWater = std::min(_s->lowWater, std::max<qint64>(1, _s->reply->readBufferSize() / 2));
    return _s->readable();
}

void HttpBody::ReadInto::await_suspend(std::coroutine_handle<> h) noexcept {
    _s->reader = h;
    _s->awaitingData.emplace();
    if (_s->wire) _s->wire->watch(std::max<qint64>(1, _s->lowWater), _s->readMax);
}

std::optional<qint64> HttpBody::ReadInto::await_resume() {
    State &s = *_s;
    s.lowWater = 1;
    if (s.closedByClient) throw s.failure();
    if (s.cancelled) return std::nullopt;
    if (s.wire) {
        const qint64 n = s.wire->readInto(_into, _capacity);
        if (n > 0) {
            s.received += n;
            return n;
        }
        s.throwIfCut();
        return std::nullopt;
    }
    if (s.reply) {
        const qint64 available = s.reply->bytesAvailable();
        if (available > 0) {
            const qint64 n = s.reply->read(_into, std::min(available, std::max<qint64>(1, _capacity)));
            if (n > 0) {
                s.noteRead(n);
                return n;
            }
        }
    }
    s.throwIfCut();
    return std::nullopt;
}

namespace {

QCoro::Task<void> drainState(std::shared_ptr<HttpBody::State> s) {
    std::optional<QByteArray> block;
    for (;;) {
        try {
            block = co_await HttpBody::NextBlock(s, 1024 * 1024);
        } catch (...) {
            block.reset();
        }
        if (!block) break;
    }
}

QCoro::Task<QByteArray> readAllState(std::shared_ptr<HttpBody::State> s, qint64 limit) {
    QByteArray out;
    std::optional<QByteArray> block;
    for (;;) {
        block = co_await HttpBody::NextBlock(s, 1024 * 1024);
        if (!block) break;
        out += *block;
        if (out.size() > limit) {
            s->cancelled = true;
            s->abort();
            throw HttpClientError(HttpClientError::Kind::Transport, QStringLiteral("Response body too large"));
        }
    }
    co_return out;
}

} // namespace

namespace {

// Waits until the body can move a byte into a pipe (or has ended), without taking any.
struct SpliceWait {
    std::shared_ptr<HttpBody::State> s;
    bool await_ready() noexcept {
        s->splicing = true;
        const bool now = s->readable();
        if (now) s->splicing = false;
        return now;
    }
    void await_suspend(std::coroutine_handle<> h) noexcept {
        s->reader = h;
        s->awaitingData.emplace();
        if (s->wire) s->wire->spliceWatch();
    }
    void await_resume() noexcept { s->splicing = false; }
};

QCoro::Task<std::optional<qint64>> spliceState(std::shared_ptr<HttpBody::State> s, int pipeIn, qint64 max) {
    SpliceWait wait{s}; // a named awaiter: g++ 12 destroys a temporary one twice
    for (;;) {
        co_await wait;
        if (s->closedByClient) throw s->failure();
        if (s->cancelled || !s->wire) co_return std::nullopt;
        const qint64 n = s->wire->spliceInto(pipeIn, max);
        if (n > 0) {
            s->received += n;
            co_return n;
        }
        if (s->wire->ended() && s->wire->readyBytes() == 0) {
            s->throwIfCut();
            co_return std::nullopt;
        }
    }
}

} // namespace

QCoro::Task<void> HttpBody::drain() { return drainState(_s); }

bool HttpBody::canSplice() const { return _s->wire && !_s->cancelled && !_s->closedByClient && _s->wire->canSplice(); }

QCoro::Task<std::optional<qint64>> HttpBody::spliceInto(int pipeIn, qint64 max) { return spliceState(_s, pipeIn, max); }

QCoro::Task<QByteArray> HttpBody::readAll(qint64 limit) { return readAllState(_s, limit); }

// ---------------------------------------------------------------------------------------------
// Client

HttpClient::HttpClient() : _d(std::make_shared<Impl>()) {
    _d->nam.reset(new QNetworkAccessManager());
    _d->nam->setCookieJar(new NullCookieJar(_d->nam.get()));
    _d->nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    _d->nam->setStrictTransportSecurityEnabled(false);
}

HttpClient::~HttpClient() { close(); }

bool HttpClient::isClosed() const { return _d->closed; }

void HttpClient::close() {
    if (_d->closed) return;
    _d->closed = true;
    const auto active = std::exchange(_d->active, {});
    for (const auto &weak : active) {
        if (auto s = weak.lock()) {
            if (s->finished && !s->waker && !s->reader) continue;
            s->closedByClient = true;
            s->abort();
        }
    }
    _d->pool->close();
}

QString HttpClient::registrableDomain(const QString &host) {
    QString h = host.toLower();
    if (h.endsWith(QLatin1Char('.'))) h.chop(1);
    if (h.isEmpty() || QHostAddress(h).protocol() != QAbstractSocket::UnknownNetworkLayerProtocol) return h;
    const QByteArray ascii = QUrl::toAce(h);
    if (const psl_ctx_t *ctx = pslContext()) {
        if (const char *reg = psl_registrable_domain(ctx, ascii.constData())) return QString::fromLatin1(reg);
    }
    return QString::fromLatin1(ascii);
}

bool HttpClient::keepsCredentials(const QUrl &from, const QUrl &to) {
    if (from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
        to.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0)
        return false;
    return registrableDomain(from.host()) == registrableDomain(to.host());
}

QCoro::Task<HttpResponse> HttpClient::get(QUrl url, HttpHeaderList headers) {
    HttpRequest r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    return send(std::move(r));
}

QCoro::Task<HttpResponse> HttpClient::head(QUrl url, HttpHeaderList headers) {
    HttpRequest r;
    r.method = "HEAD";
    r.url = std::move(url);
    r.headers = std::move(headers);
    return send(std::move(r));
}

namespace {

QHash<QString, QUrl> &hostOverrides() {
    static QHash<QString, QUrl> overrides;
    return overrides;
}

// The URL a request really goes to: the same, unless its host has an override (tests).
QUrl wireUrl(const QUrl &url) {
    const auto &overrides = hostOverrides();
    if (overrides.isEmpty()) return url;
    const auto it = overrides.constFind(url.host().toLower());
    if (it == overrides.constEnd()) return url;
    QUrl wire = url;
    wire.setScheme(it->scheme());
    wire.setHost(it->host());
    wire.setPort(it->port());
    return wire;
}

} // namespace

void HttpClient::setHostOverridesForTesting(const QHash<QString, QString> &hostToOrigin) {
    auto &overrides = hostOverrides();
    overrides.clear();
    for (auto it = hostToOrigin.begin(); it != hostToOrigin.end(); ++it) overrides.insert(it.key().toLower(), QUrl(it.value()));
}

namespace {

bool isTokenText(const QByteArray &text) {
    if (text.isEmpty()) return false;
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
        if (!ok) return false;
    }
    return true;
}

// "host[:port]" as a Host field gives it: an IPv6 address in brackets, the port when the URL names one.
QByteArray hostField(const QUrl &url, int defaultPort) {
    QString host = url.host(QUrl::FullyEncoded);
    if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
    if (url.port() != -1 && url.port() != defaultPort) host += QLatin1Char(':') + QString::number(url.port());
    return host.toUtf8();
}

// A plain http request over our own HTTP/1.1: the request's bytes as they go out, and the state
// its exchange reports to.
std::shared_ptr<HttpBody::State> startPlain(const std::shared_ptr<HttpClient::Impl> &d, const HttpRequest &request, bool credentials,
                                            const QUrl &wire) {
    const QByteArray method = request.method.toUpper();
    if (!isTokenText(method)) throw HttpClientError(HttpClientError::Kind::Transport, QStringLiteral("Invalid request method"));
    QByteArray target = wire.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!target.startsWith('/')) target.prepend('/');

    QByteArray out;
    out.reserve(512 + request.body.size());
    out += method + ' ' + target + " HTTP/1.1\r\n";
    // The Host field names the URL asked for, also when a test sends it to a stand-in server.
    QByteArray host = wire != request.url ? hostField(request.url, request.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80)
                                          : hostField(wire, 80);
    bool agent = false;
    bool connection = false;
    QByteArray fields;
    for (const auto &h : request.headers) {
        if (!isTokenText(h.first) || h.second.contains('\r') || h.second.contains('\n') || h.second.contains('\0'))
            throw HttpClientError(HttpClientError::Kind::Transport,
                                  QStringLiteral("Invalid request header: %1").arg(QString::fromLatin1(h.first.left(64))));
        const auto is = [&h](const char *name) { return h.first.compare(name, Qt::CaseInsensitive) == 0; };
        if (!credentials && (is("cookie") || is("authorization"))) continue;
        if (is("accept-encoding") || is("content-length") || is("transfer-encoding")) continue;
        if (is("host")) {
            host = h.second;
            continue;
        }
        agent = agent || is("user-agent");
        connection = connection || is("connection");
        fields += h.first + ": " + h.second + "\r\n";
    }
    out += "Host: " + host + "\r\n";
    out += fields;
    out += "Accept-Encoding: identity\r\n";
    if (!agent) out += "User-Agent: Mozilla/5.0\r\n";
    if (!connection) out += "Connection: keep-alive\r\n";
    if (!request.body.isEmpty() || method == "POST" || method == "PUT" || method == "PATCH")
        out += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    out += "\r\n";
    out += request.body;

    auto s = std::make_shared<HttpBody::State>();
    s->client = d;
    d->active.removeIf([](const auto &w) { return w.expired(); });
    d->active.append(s);
    std::weak_ptr<HttpBody::State> weak = s;
    http1::Exchange::Request wireRequest{method, wire.host(), quint16(wire.port(80)), std::move(out)};
    s->wire = std::make_unique<http1::Exchange>(d->pool, std::move(wireRequest), [weak]() {
        auto st = weak.lock();
        if (!st || !st->wire) return;
        if (st->wire->headIn()) st->headersIn = true;
        if (st->wire->ended()) st->finished = true;
        st->wake();
    });
    const auto limit = request.headersTimeout;
    singleShot(std::max<std::chrono::milliseconds>(limit, std::chrono::seconds(5)), s->wire.get(), [weak, limit]() {
        auto st = weak.lock();
        if (!st || st->headersIn || st->finished) return;
        st->limitFailure = HttpClientError(HttpClientError::Kind::HeaderLimit,
                                           QStringLiteral("No complete response headers within %1 s").arg(limit.count() / 1000.0));
        st->abort();
    });
    s->wire->start();
    return s;
}

// Sends one request (no redirect handling) and returns the state its reply reports to.
std::shared_ptr<HttpBody::State> startRequest(const std::shared_ptr<HttpClient::Impl> &d, const HttpRequest &request, bool credentials) {
    if (d->closed) throw HttpClientError(HttpClientError::Kind::Closed, QStringLiteral("HTTP client closed"));
    if (!isHttpUrl(request.url))
        throw HttpClientError(HttpClientError::Kind::BadUrl,
                              QStringLiteral("Unsupported URL: %1").arg(request.url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)));

    const QUrl wire = wireUrl(request.url);
    if (wire.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 && !request.allowCompression &&
        !request.readOnHttpThread)
        return startPlain(d, request, credentials, wire);
    QNetworkRequest qr(wire);
    if (wire != request.url) {
        QString host = request.url.host(QUrl::FullyEncoded);
        if (request.url.port() != -1) host += QLatin1Char(':') + QString::number(request.url.port());
        qr.setRawHeader("Host", host.toUtf8());
    }
    qr.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    qr.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    qr.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    for (const auto &h : request.headers) {
        if (!credentials &&
            (h.first.compare("cookie", Qt::CaseInsensitive) == 0 || h.first.compare("authorization", Qt::CaseInsensitive) == 0))
            continue;
        qr.setRawHeader(h.first, h.second);
    }
    if (!request.allowCompression) qr.setRawHeader("Accept-Encoding", "identity");

    QNetworkReply *reply = nullptr;
    const QByteArray method = request.method.toUpper();
    if (method == "GET")
        reply = d->nam->get(qr);
    else if (method == "HEAD")
        reply = d->nam->head(qr);
    else
        reply = d->nam->sendCustomRequest(qr, method, request.body);
    if (request.readBufferSize > 0) reply->setReadBufferSize(request.readBufferSize);

    auto s = std::make_shared<HttpBody::State>();
    s->reply = reply;
    s->client = d;
    d->active.removeIf([](const auto &w) { return w.expired(); });
    d->active.append(s);
    std::weak_ptr<HttpBody::State> weak = s;
    // The end of the headers has a deadline: a server that never ends them (or sends them without
    // end) is cut off. Qt holds the headers it has read until then.
    const auto limit = request.headersTimeout;
    auto headLimit = [weak, limit]() {
        auto st = weak.lock();
        if (!st || st->headersIn || st->finished) return;
        st->limitFailure = HttpClientError(HttpClientError::Kind::HeaderLimit,
                                           QStringLiteral("No complete response headers within %1 s").arg(limit.count() / 1000.0));
        st->abort();
    };
    singleShot(std::max<std::chrono::milliseconds>(limit, std::chrono::seconds(5)), reply, headLimit);
    s->connections << QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [weak]() {
        auto st = weak.lock();
        if (!st || !st->reply) return;
        if (st->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            st->headersIn = true;
            st->wake();
        }
    });
    s->connections << QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak]() {
        if (auto st = weak.lock()) {
            st->noteArrival();
            st->wake();
        }
    });
    s->connections << QObject::connect(reply, &QNetworkReply::finished, reply, [weak]() {
        auto st = weak.lock();
        if (!st || !st->reply) return;
        if (st->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) st->headersIn = true;
        st->error = st->reply->error();
        if (st->error != QNetworkReply::NoError) st->errorText = st->reply->errorString();
        st->finished = true;
        st->wake();
    });
    return s;
}

// After the headers: either the next request to make (a redirect to follow) or the response.
// `request` is changed in place for the redirect.
std::optional<HttpResponse> takeAnswer(const std::shared_ptr<HttpBody::State> &s, HttpRequest &request, bool &credentials,
                                       QList<QUrl> &redirects) {
    // The client may have been closed between the headers and this step.
    if (!s->headersIn || (!s->reply && !(s->wire && s->wire->headIn())) || s->closedByClient || s->cancelled) {
        const HttpClientError failure = s->failure();
        s->abort();
        throw failure;
    }
    int status = 0;
    QByteArray location;
    QList<QPair<QByteArray, QByteArray>> pairs;
    if (s->wire) {
        const http1::Head &head = s->wire->head();
        status = head.status;
        location = http1::field(head, "location");
        pairs = head.fields;
    } else {
        QNetworkReply *reply = s->reply;
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        location = reply->rawHeader("Location");
        pairs = reply->rawHeaderPairs();
    }
    const QByteArray method = request.method.toUpper();
    if (isRedirectStatus(status) && !location.isEmpty() && request.maxRedirects > 0) {
        s->cancelled = true;
        s->abort();
        if (redirects.size() >= request.maxRedirects)
            throw HttpClientError(HttpClientError::Kind::TooManyRedirects, QStringLiteral("Too many redirects"));
        const QUrl target = request.url.resolved(QUrl::fromEncoded(location.trimmed()));
        if (credentials && !HttpClient::keepsCredentials(request.url, target)) credentials = false;
        if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
            request.method = "GET";
            request.body.clear();
        }
        redirects.append(target);
        request.url = target;
        return std::nullopt;
    }

    http_headers::CollectedHeaders collected = http_headers::collectHeaders(pairs);
    if (collected.bytes > kMaxHeaderBytes) {
        s->cancelled = true;
        s->abort();
        throw HttpClientError(HttpClientError::Kind::HeaderLimit,
                              QStringLiteral("Response headers larger than %1 KiB").arg(kMaxHeaderBytes / 1024));
    }

    HttpResponse response;
    response.status = status;
    response.url = request.url;
    response.redirects = redirects;
    response.headers = std::move(collected.map);
    response.headerList = std::move(collected.lines);
    if (response.headers.contains(QStringLiteral("content-length")))
        response.contentLength = http_headers::parseContentLength(response.headers.value(QStringLiteral("content-length")));
    if (method != "HEAD" && status != 204 && status != 304) s->declared = response.contentLength;
    response.body = std::make_shared<HttpBody>(s);
    return response;
}

QCoro::Task<HttpResponse> sendOn(std::shared_ptr<HttpClient::Impl> d, HttpRequest request) {
    bool credentials = true;
    QList<QUrl> redirects;
    for (;;) {
        std::shared_ptr<HttpBody::State> s = startRequest(d, request, credentials);
        while (!s->headersIn && !s->finished) {
            Promise<void> headers = s->sleep();
            co_await headers;
        }
        std::optional<HttpResponse> answer = takeAnswer(s, request, credentials, redirects);
        if (answer) co_return std::move(*answer);
    }
}

} // namespace

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) { return sendOn(_d, std::move(request)); }

} // namespace zorbel
