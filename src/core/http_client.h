#pragma once

// HttpClient: the one HTTP layer of Zorbel, over QNetworkAccessManager. Every request of the program
// (transfers, probes, site and player APIs, trackers, the speed test) goes through it.
// See docs/http_client.md for the rules in full. In short:
//   - one QNetworkAccessManager per client, so each client has its own connections (Qt holds at
//     most 6 per host and manager); a client can be created and closed at any time, and close()
//     aborts every request of it that is in flight;
//   - a cookie jar that stores and sends nothing: the caller's Cookie header goes out as it is;
//   - "Accept-Encoding: identity" unless the caller allows compression;
//   - redirects followed here, never by Qt, up to the request's limit; Cookie and Authorization are
//     dropped once a redirect leaves the original site or goes from https to http; only http and
//     https URLs are ever requested;
//   - send() resolves once the response headers are in; the body is read block by block through
//     a bounded buffer, so a body nobody reads holds the server back;
//   - no time limit of its own: callers wrap single awaits in withTimeout().

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/app_error.h"

namespace zorbel {

// A failure of the transport: refused or dropped connection, host look-up, TLS, protocol, too many
// redirects, a URL that is not http(s), a client closed under a request. It is a NetworkError, so the
// engines treat it as transient.
class HttpClientError : public NetworkError {
public:
    enum class Kind {
        Transport,     // connection, look-up, TLS, protocol
        Closed,        // the client was closed (or the body cancelled) while waiting
        BodyCutShort,  // the connection ended before the declared length of the body
        BadUrl,        // not an http(s) URL
        TooManyRedirects,
        HeaderLimit,   // the response headers did not end within the request's time, or were too large
    };
    HttpClientError(Kind kind, QString message) : NetworkError(std::move(message)), _kind(kind) {}
    Kind kind() const noexcept { return _kind; }

private:
    Kind _kind;
};

// Request header list: names keep their case on the wire and are compared without regard to case.
using HttpHeaderList = QList<QPair<QByteArray, QByteArray>>;

// The most bytes of response headers (names and values) a response may have. (Qt 6.4 itself reads
// at most about 100 header lines; past that it hands over the answer with no headers at all.)
inline constexpr qint64 kMaxHeaderBytes = 64 * 1024;

struct HttpRequest {
    QByteArray method = "GET";        // GET, HEAD, POST, ...
    QUrl url;
    HttpHeaderList headers;
    QByteArray body;                  // sent for POST/PUT
    int maxRedirects = 5;             // 0: a 3xx answer is returned as it is
    bool allowCompression = false;    // false: "Accept-Encoding: identity", the body arrives as sent
    qint64 readBufferSize = 256 * 1024; // bytes Qt buffers per response before it stops reading
    // Plain http too goes through Qt's transport, whose HTTP thread (one per client) reads the
    // socket off the event loop: for bodies whose every byte the process must handle at the highest
    // rate, such as media segments, where several clients' reads then run side by side.
    bool readOnHttpThread = false;
    // Time from sending to the end of the response headers, for each request of a redirect chain
    // (never less than five real seconds, whatever the test clock's speed-up). Past it, or past
    // kMaxHeaderBytes of headers, the request fails with HttpClientError(HeaderLimit).
    std::chrono::milliseconds headersTimeout = std::chrono::seconds(30);

    // Sets a header, replacing one of the same name (any case).
    HttpRequest &setHeader(const QByteArray &name, const QByteArray &value);
    QByteArray header(const QByteArray &name) const;
};

class HttpBody;

struct HttpResponse {
    int status = 0;
    QUrl url;                          // the URL that answered (after redirects)
    QList<QUrl> redirects;             // every redirect target followed, in order
    QMap<QString, QString> headers;    // lower-case names; repeated headers joined with ","
    // Every header line in the order received, lower-case names, one entry per line where the lines
    // can be told apart: Qt hands over repeated lines already joined, with "\n" for Set-Cookie
    // (split again here) and ", " for the others (left joined; see core/http_headers.h).
    QList<QPair<QString, QString>> headerList;
    std::optional<qint64> contentLength; // the declared length, when the server gave one (repeats agreeing)
    std::shared_ptr<HttpBody> body;    // never null

    // The value of a header (name in any case), or a null string.
    QString header(const QString &name) const { return headers.value(name.toLower()); }
};

// The body of one response: a stream of byte blocks. Read it with next() until it returns nullopt,
// or drain() it, or cancel() it. Dropping the last reference cancels it.
class HttpBody {
public:
    struct State;

    // What next() returns: co_await it for the next block (at most maxBlock bytes), or nullopt at
    // the end of the body. Throws HttpClientError when the transfer fails (BodyCutShort when the
    // connection ended before the declared length; Closed after the client was closed). After
    // cancel() it gives nullopt. One reader at a time.
    class NextBlock {
    public:
        NextBlock(std::shared_ptr<State> s, qint64 maxBlock) : _s(std::move(s)), _max(maxBlock) {}
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> h) noexcept;
        std::optional<QByteArray> await_resume();

    private:
        std::shared_ptr<State> _s;
        qint64 _max;
    };

    // What readInto() returns: co_await it for the count of bytes copied into the caller's buffer
    // (everything the reply holds, up to the capacity), or nullopt at the end of the body. Failures
    // as for next(). The bytes go from Qt's buffer straight into the caller's: no block is made.
    class ReadInto {
    public:
        ReadInto(std::shared_ptr<State> s, char *into, qint64 capacity) : _s(std::move(s)), _into(into), _capacity(capacity) {}
        bool await_ready() noexcept;
        void await_suspend(std::coroutine_handle<> h) noexcept;
        std::optional<qint64> await_resume();

    private:
        std::shared_ptr<State> _s;
        char *_into;
        qint64 _capacity;
    };

    explicit HttpBody(std::shared_ptr<State> s) : _s(std::move(s)) {}
    ~HttpBody();

    NextBlock next(qint64 maxBlock = 1024 * 1024) { return NextBlock(_s, maxBlock); }
    // Reads into `into` (at least one byte of room); the buffer must outlive the await.
    ReadInto readInto(char *into, qint64 capacity) { return ReadInto(_s, into, capacity); }
    // Reads the rest and throws it away. Failures are swallowed.
    QCoro::Task<void> drain();
    // Reads the whole rest into memory; fails with HttpClientError past `limit` bytes.
    QCoro::Task<QByteArray> readAll(qint64 limit = 64 * 1024 * 1024);
    // The next block when it is already here and can be taken whole (Qt's own buffer, not
    // copied), at most maxBlock bytes; else nullopt, without waiting. For a reader that writes
    // several blocks that came together at once.
    std::optional<QByteArray> takeWhole(qint64 maxBlock);
    // Whether the body can be moved into a pipe with spliceInto(): a plain http body framed by its
    // length or by the end of the connection, once the answer is in.
    bool canSplice() const;
    // Moves at most `max` bytes of the body into the pipe `pipeIn` (which must be empty: a reader
    // hands each batch on before the next), waiting for some when none are there; gives how many,
    // or nullopt at the end of the body. Failures as for next(). The bytes never come up to this
    // process; a writer takes them out of the pipe (BlockWriter::spliceFrom). One reader at a time.
    QCoro::Task<std::optional<qint64>> spliceInto(int pipeIn, qint64 max);
    // Stops the transfer; later next() calls return nullopt.
    void cancel();

    qint64 received() const;

private:
    std::shared_ptr<State> _s;
};

class HttpClient {
public:
    HttpClient();
    ~HttpClient(); // closes
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // Sends a request and resolves with the response once its headers are in (redirects followed).
    // Any HTTP status is a response; only transport failures throw (HttpClientError).
    QCoro::Task<HttpResponse> send(HttpRequest request);
    QCoro::Task<HttpResponse> get(QUrl url, HttpHeaderList headers = {});
    QCoro::Task<HttpResponse> head(QUrl url, HttpHeaderList headers = {});

    // Aborts every request and body of this client; later sends fail with HttpClientError(Closed).
    // Safe to call more than once.
    void close();
    bool isClosed() const;

    // The registrable domain ("site") of a host: example.co.uk for a.b.example.co.uk; the host itself
    // for IP addresses, single labels and public suffixes. Lower case.
    static QString registrableDomain(const QString &host);
    // Whether a redirect from `from` to `to` keeps the caller's credentials.
    static bool keepsCredentials(const QUrl &from, const QUrl &to);

    // Tests: requests (and redirects) to a listed host (lower case) go to the given origin instead,
    // such as "http://127.0.0.1:8080", with the original Host header; everything else (the response's
    // URL, the credential rules) still sees the original URL. An empty map ends the overrides.
    static void setHostOverridesForTesting(const QHash<QString, QString> &hostToOrigin);

    struct Impl;

private:
    std::shared_ptr<Impl> _d;
};

} // namespace zorbel
