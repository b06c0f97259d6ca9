/*
 * Runs HttpClient against servers on loopback and checks answers, failures and what the servers
 * saw on the wire. A typical test builds a request with getRequest, lets the coroutine fetch send
 * it and read the body block by block, and drives that with runSync, which returns the result or
 * throws the HttpClientError. TestHttpServer answers by route and records requests, while
 * ScriptedServer sends exact bytes per connection, for framing and connection reuse.
 * ScriptedServer and EndlessHeaderServer work on the test's own event loop, so a test using them
 * has to wait through runSync and not block.
 */
#include "core/async.h"
#include "core/http_client.h"
#include "core/qt_read_buffer.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include "support/resident_memory.h"

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;

namespace {

// blocks counts how often next() gave data, which lets a test check the size limit of a block as
// well as the joined body.
struct Fetched {
    HttpResponse response;
    QByteArray body;
    int blocks = 0;
};

// Both parameters are taken by value because the coroutine frame outlives the caller's arguments
// once it suspends; the shared pointer also keeps the client alive until the body is read. Errors
// from send() and next() are not caught here and come out where the task is awaited. The body ends
// when next() gives no block.
QCoro::Task<Fetched> fetch(std::shared_ptr<HttpClient> client, HttpRequest request) {
    Fetched f;
    f.response = co_await client->send(std::move(request));
    std::optional<QByteArray> block; // declared outside the loop: see docs/http_client.md
    for (;;) {
        block = co_await f.response.body->next(64 * 1024);
        if (!block) break;
        f.body += *block;
        ++f.blocks;
    }
    co_return f;
}

HttpRequest getRequest(const QString &url, HttpHeaderList headers = {}) {
    HttpRequest r;
    r.url = QUrl(url);
    r.headers = std::move(headers);
    return r;
}

// A lost, repeated or swapped block has to show in a comparison. i * 131 alone repeats every 256
// bytes, so two blocks of 64 KiB would look the same; i / 7 shifts the values from one run to the
// next. Byte 7, for example, is (917 + 1) & 0xff = 150.
QByteArray pattern(qint64 size) {
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) out[i] = char((i * 131 + i / 7) & 0xff);
    return out;
}

// Bytes the kernel holds for the TCP socket at local port `port` with peer port `peer` that its
// reader has not taken yet (the rx_queue of /proc/net/tcp), or -1 when no such socket is listed.
qint64 unreadBytes(quint16 port, quint16 peer) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) return -1;
    // The table lists an address as hex digits, a colon and the port as four upper-case hex
    // digits, so port 8080 is searched for as :1F90. The colon and the padding make endsWith
    // compare the whole port.
    const QByteArray local = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    const QByteArray remote = ':' + QByteArray::number(peer, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        // After simplified() the columns are: entry number, local address, remote address, state,
        // then the two queues as tx:rx. The part behind the colon is the unread count in hex, so
        // 00000000:0000001A gives 26. The heading line drops out because its second column does
        // not end in the port.
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 5 || !f[1].endsWith(local) || !f[2].endsWith(remote)) continue;
        return f[4].mid(f[4].indexOf(':') + 1).toLongLong(nullptr, 16);
    }
    return -1;
}

// True once every thread of this process but `busy` ones sleeps: Qt's HTTP threads have handed
// over everything they read.
bool othersAsleep(const QStringList &busy) {
    // Each thread of the process has a directory here named by its thread id, which is why the
    // callers pass ids as strings.
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (busy.contains(task)) continue;
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!stat.open(QIODevice::ReadOnly)) continue; // ended meanwhile
        const QByteArray line = stat.readAll();
        const qsizetype end = line.lastIndexOf(')'); // the name may hold spaces
        // The state letter stands two characters behind the closing bracket: in "12 (a b) S 1" it
        // is S. A line without a bracket counts as not asleep, which makes the caller look again
        // instead of going on too early.
        if (end < 0 || line.mid(end + 2, 1) != "S") return false;
    }
    return true;
}

} // namespace

// Qt signals once for every block that came in while the event loop was busy; each block is still
// handed over on its own, as Qt holds it (QIODevice::read takes a block without a copy only when
// asked for exactly its size), not the whole run of them copied into one. The server runs on a
// thread of its own and writes each part only once the client has taken the part before from the
// kernel, while the event loop is held until Qt's HTTP thread has handed both parts over.
TEST(HttpClient, BlocksThatCameInOneSignalAreHandedOverOneByOne) {
    // An open, empty buffer is enough to learn whether block sizes can be seen at all: a negative
    // answer means they cannot, and then the test has nothing to check.
    QBuffer probe;
    probe.open(QIODevice::ReadOnly);
    if (firstBufferedBlock(&probe) < 0) GTEST_SKIP() << "built without Qt's private headers";

    constexpr qint64 kPart = 64 * 1024;
    const QByteArray data = pattern(3 * kPart); // over 128 KiB: Qt gives smaller bodies a buffer of their own
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, so the kernel picks a free one at bind; getsockname below reads back
    // which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const quint16 port = ntohs(address.sin_port);

    // go lets the server thread start on the body, and sent tells the test that it is through.
    // failed is written before sent, so a test that has seen sent also sees the final value of
    // failed.
    std::atomic<bool> go{false}, sent{false}, failed{false};
    // Taken here because gettid() inside the lambda gives the server thread's id. The two ids
    // together are the threads that spin during the test and must not count as awake.
    const pid_t mainThread = gettid();
    std::thread server([&]() {
        const int c = ::accept(listener, nullptr, nullptr);
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        ::getpeername(c, reinterpret_cast<sockaddr *>(&peer), &peerLength);
        QByteArray request;
        char buffer[4096];
        while (!request.contains("\r\n\r\n")) {
            const ssize_t n = ::read(c, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, n);
        }
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(data.size()) + "\r\n\r\n";
        // write may take only part of what it is offered, so the rest is offered again until
        // nothing is left or the call fails.
        auto writeAll = [c](const char *p, qint64 n) {
            while (n > 0) {
                const ssize_t w = ::write(c, p, size_t(n));
                if (w <= 0) return false;
                p += w;
                n -= w;
            }
            return true;
        };
        // Waits until the client's kernel holds nothing unread and Qt's HTTP thread has handed it
        // over and sleeps again (a bounded wait: the test fails past it).
        const QStringList busy{QString::number(mainThread), QString::number(gettid())};
        // The ports are given from the client's side: its local port is the server's peer, and its
        // remote port is the listening one. An empty queue alone is not enough, as the bytes may
        // still be on their way through Qt's thread. A result of -1, socket not listed, counts as
        // not taken.
        auto taken = [&]() {
            for (int i = 0; i < 200000; ++i) {
                if (unreadBytes(ntohs(peer.sin_port), port) == 0 && othersAsleep(busy)) return true;
                std::this_thread::yield();
            }
            return false;
        };
        // The head goes out before go is awaited, so that send() can complete in the test thread.
        // If the body came along with it, the blocks would arrive while the event loop still runs
        // and not pile up behind one signal.
        bool ok = writeAll(head.constData(), head.size());
        while (ok && !go) std::this_thread::yield();
        // The data is an exact multiple of kPart, so each round writes a full part. The next one
        // starts only after taken() has confirmed the one before; otherwise two parts could be
        // read from the kernel as one block.
        for (qint64 at = 0; ok && at < data.size(); at += kPart) ok = writeAll(data.constData() + at, kPart) && taken();
        ::close(c); // every byte is with the client by now
        failed = !ok;
        sent = true;
    });

    auto client = std::make_shared<HttpClient>();
    // Through Qt's transport, as https requests and media segments go.
    HttpRequest request = getRequest(QStringLiteral("http://127.0.0.1:%1/f").arg(port));
    request.readOnHttpThread = true;
    // This has to finish on the head alone: the server holds the body back until go is set, and go
    // is set after this line.
    HttpResponse response = runSync(client->send(request));
    // The event loop is held while both parts come in.
    go = true;
    while (!sent) std::this_thread::yield();
    // EXPECT and not ASSERT: an early return here would destroy the thread object before join(),
    // and that ends the process.
    EXPECT_FALSE(failed);

    // The blocks behind the first one are there already: takeWhole hands them over without a
    // wait, each whole, and nothing when none is left.
    QList<qint64> sizes;
    QByteArray body;
    int taken = 0;
    runSync([](HttpResponse r, QList<qint64> &s, QByteArray &b, int &t) -> QCoro::Task<void> {
        std::optional<QByteArray> block;
        for (;;) {
            // The limit of 1 MiB is larger than the whole body of 192 KiB, so a smaller block is
            // due to how the data is held and not to the size asked for.
            block = co_await r.body->next(1024 * 1024);
            if (!block) break;
            s.append(block->size());
            b += *block;
            // No co_await here: takeWhole gives what is already buffered or nothing. Nothing does
            // not mean the end of the body, so control goes back to next(), which waits and alone
            // tells the end.
            while ((block = r.body->takeWhole(1024 * 1024))) {
                s.append(block->size());
                b += *block;
                ++t;
            }
        }
    }(response, sizes, body, taken));
    client->close();
    server.join();
    ::close(listener);
    EXPECT_EQ(body, data);
    ASSERT_FALSE(sizes.isEmpty());
    const std::string seen = QStringList([&] {
        QStringList l;
        for (qint64 n : sizes) l << QString::number(n);
        return l;
    }()).join(',').toStdString();
    // A run of blocks copied into one would be larger than a part. The check on taken makes sure
    // that blocks were in fact waiting behind another; without it the test could pass with blocks
    // that came singly.
    for (qint64 n : sizes) EXPECT_LE(n, kPart) << "blocks: " << seen;
    EXPECT_GE(taken, 1) << "blocks: " << seen;
}

TEST(HttpClient, ResponseHasStatusLowerCaseHeadersLengthAndBodyInBlocks) {
    TestHttpServer server;
    const QByteArray data = pattern(300 * 1024);
    server.route("/file", [data](const Request &) {
        Response r;
        r.body = data;
        r.header("Content-Type", "application/zip").header("Set-Cookie", "a=1").header("Set-Cookie", "b=2");
        r.header("X-Mixed-Case", "yes");
        return r;
    });
    auto client = std::make_shared<HttpClient>();
    const Fetched f = runSync(fetch(client, getRequest(server.url("/file"))));
    EXPECT_EQ(f.response.status, 200);
    EXPECT_EQ(f.response.headers.value("content-type"), "application/zip");
    // headers holds one value per name, so two Set-Cookie lines arrive joined by a comma. Keys are
    // in lower case, while header() finds a name in any case.
    EXPECT_EQ(f.response.headers.value("set-cookie"), "a=1,b=2");
    EXPECT_EQ(f.response.header("X-MIXED-CASE"), "yes");
    ASSERT_TRUE(f.response.contentLength.has_value());
    EXPECT_EQ(*f.response.contentLength, data.size());
    EXPECT_EQ(f.body, data);
    // 300 KiB in blocks of at most 64 KiB need at least 5, since 4 carry only 256 KiB. More are
    // fine, because a block may be smaller.
    EXPECT_GE(f.blocks, 5); // 64 KiB blocks at most
    EXPECT_TRUE(f.response.redirects.isEmpty());
    // Transfers ask for the body as it is stored.
    EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "identity");
}

TEST(HttpClient, StatusesAreAnswersNotFailuresAndHeadGivesTheLength) {
    TestHttpServer server;
    server.route("/missing", [](const Request &) { return Response::text(404, "nope"); });
    server.serveBytes("/file", pattern(5000));
    auto client = std::make_shared<HttpClient>();
    const Fetched missing = runSync(fetch(client, getRequest(server.url("/missing"))));
    EXPECT_EQ(missing.response.status, 404);
    EXPECT_EQ(missing.body, "nope");

    HttpRequest head = getRequest(server.url("/file"));
    head.method = "HEAD";
    const Fetched h = runSync(fetch(client, head));
    EXPECT_EQ(h.response.status, 200);
    // value_or(-1) turns a missing length into a plain mismatch instead of reading an empty
    // optional. For HEAD the length describes the body a GET would bring, while none is sent.
    EXPECT_EQ(h.response.contentLength.value_or(-1), 5000);
    EXPECT_TRUE(h.body.isEmpty());
}

TEST(HttpClient, CookieJarStoresAndSendsNothingAndOurCookieGoesOutUnchanged) {
    TestHttpServer server;
    server.route("/set", [](const Request &) { return Response::text(200, "ok").header("Set-Cookie", "session=secret; Path=/"); });
    server.route("/echo", [](const Request &) { return Response::text(200, "ok"); });
    auto client = std::make_shared<HttpClient>();
    // The same client makes all three requests, so a cookie stored from /set would show up in the
    // first request to /echo. The last one checks that a cookie given by the caller still goes out
    // as written.
    runSync(fetch(client, getRequest(server.url("/set"))));
    runSync(fetch(client, getRequest(server.url("/echo"))));
    runSync(fetch(client, getRequest(server.url("/echo"), {{"Cookie", "mine=1"}})));
    const auto echoes = server.requestsFor("/echo");
    ASSERT_EQ(echoes.size(), 2);
    EXPECT_FALSE(echoes[0].hasHeader("Cookie"));
    EXPECT_EQ(echoes[1].header("Cookie"), "mine=1");
}

TEST(HttpClient, RedirectsAreFollowedUpToTheLimitWithTheirList) {
    TestHttpServer server;
    server.routePrefix("/hop/", [&server](const Request &req) {
        // The number in the path is how many redirects remain: /hop/3 leads to 2, 1 and then 0,
        // which answers 200. Odd numbers use 302 and even ones 307, so one chain covers both.
        // Location is a relative path that the client has to resolve.
        const int n = req.path.mid(5).toInt();
        if (n == 0) return Response::text(200, "landed");
        Response r;
        r.status = n % 2 ? 302 : 307;
        r.header("Location", QStringLiteral("/hop/%1").arg(n - 1).toUtf8());
        return r;
    });
    auto client = std::make_shared<HttpClient>();
    HttpRequest three = getRequest(server.url("/hop/3"));
    const Fetched f = runSync(fetch(client, three));
    EXPECT_EQ(f.response.status, 200);
    EXPECT_EQ(f.body, "landed");
    EXPECT_EQ(f.response.url, QUrl(server.url("/hop/0")));
    // The list holds the targets that were followed, in order, and not the URL first asked for;
    // its last entry equals response.url.
    EXPECT_EQ(f.response.redirects,
              (QList<QUrl>{QUrl(server.url("/hop/2")), QUrl(server.url("/hop/1")), QUrl(server.url("/hop/0"))}));

    // From /hop/6 it takes six redirects to land, one more than allowed.
    HttpRequest six = getRequest(server.url("/hop/6"));
    six.maxRedirects = 5;
    try {
        runSync(fetch(client, six));
        FAIL() << "six redirects passed a limit of five";
    } catch (const HttpClientError &e) {
        EXPECT_EQ(e.kind(), HttpClientError::Kind::TooManyRedirects);
    }

    // A limit of 0 means that redirects are not followed, which is no error: the 302 comes back as
    // the answer, with Location as the server wrote it.
    HttpRequest none = getRequest(server.url("/hop/1"));
    none.maxRedirects = 0;
    const Fetched raw = runSync(fetch(client, none));
    EXPECT_EQ(raw.response.status, 302);
    EXPECT_EQ(raw.response.header("location"), "/hop/0");
}

TEST(HttpClient, CredentialsStayOnTheSiteAndAreDroppedWhenARedirectLeavesIt) {
    TestHttpServer server;
    // 127.0.0.1 and localhost are two different sites that reach the same server.
    const QString otherOrigin = QStringLiteral("http://localhost:%1").arg(server.port());
    server.route("/same", [](const Request &) {
        Response r;
        r.status = 302;
        r.header("Location", "/landing");
        return r;
    });
    server.route("/away", [otherOrigin](const Request &) {
        Response r;
        r.status = 301;
        r.header("Location", (otherOrigin + "/landing").toUtf8());
        return r;
    });
    server.route("/landing", [](const Request &) { return Response::text(200, "here"); });
    auto client = std::make_shared<HttpClient>();
    const HttpHeaderList creds{{"Cookie", "sid=1"}, {"Authorization", "Bearer t"}, {"Referer", "http://a.example/"}};
    runSync(fetch(client, getRequest(server.url("/same"), creds)));
    runSync(fetch(client, getRequest(server.url("/away"), creds)));
    // The fetches ran one after the other, so the first landing came by way of /same and the
    // second by way of /away. Referer is not a credential here and is expected to survive the
    // change of site.
    const auto landings = server.requestsFor("/landing");
    ASSERT_EQ(landings.size(), 2);
    EXPECT_EQ(landings[0].header("Cookie"), "sid=1");
    EXPECT_EQ(landings[0].header("Authorization"), "Bearer t");
    EXPECT_FALSE(landings[1].hasHeader("Cookie"));
    EXPECT_FALSE(landings[1].hasHeader("Authorization"));
    EXPECT_EQ(landings[1].header("Referer"), "http://a.example/");
}

TEST(HttpClient, SiteRuleForCredentials) {
    struct Case {
        const char *from, *to;
        bool keeps;
    } cases[] = {
        {"https://a.example.com/x", "https://cdn.example.com/y", true},
        {"https://example.com/x", "https://example.com:8443/y", true},
        {"http://example.com/x", "https://www.example.com/y", true},
        {"https://example.com/x", "http://example.com/y", false},   // https to http
        {"https://example.com/x", "https://example.org/y", false},  // another site
        {"https://a.example.co.uk/", "https://b.example.co.uk/", true},
        {"https://one.co.uk/", "https://two.co.uk/", false},        // public suffix co.uk
        {"https://alice.github.io/", "https://bob.github.io/", false}, // private suffix github.io
        {"http://127.0.0.1:80/", "http://127.0.0.2/", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(HttpClient::keepsCredentials(QUrl(c.from), QUrl(c.to)), c.keeps) << c.from << " -> " << c.to;
    // co.uk is a public suffix, so the site is one label more than that, three in all, and comes
    // back in lower case.
    EXPECT_EQ(HttpClient::registrableDomain("A.B.Example.CO.UK"), "example.co.uk");
}

TEST(HttpClient, OnlyHttpAndHttpsAreRequested) {
    TestHttpServer server;
    // The first URL is itself allowed and is requested; it is the redirect target that has to be
    // refused. The other URLs are refused as given, and both ways end in the same kind of error.
    server.route("/to-file", [](const Request &) {
        Response r;
        r.status = 302;
        r.header("Location", "file:///etc/passwd");
        return r;
    });
    auto client = std::make_shared<HttpClient>();
    for (const QString &url : {server.url("/to-file"), QStringLiteral("file:///etc/passwd"), QStringLiteral("data:text/plain,hi"),
                              QStringLiteral("qrc:/x"), QStringLiteral("ftp://127.0.0.1/x")}) {
        try {
            runSync(fetch(client, getRequest(url)));
            ADD_FAILURE() << "requested " << url.toStdString();
        } catch (const HttpClientError &e) {
            EXPECT_EQ(e.kind(), HttpClientError::Kind::BadUrl) << url.toStdString();
        }
    }
}

TEST(HttpClient, NotReadingTheBodyHoldsTheServerBack) {
    TestHttpServer server;
    const qint64 size = 96ll * 1024 * 1024;
    server.serveBytes("/big", QByteArray(size, 'x'));
    auto client = std::make_shared<HttpClient>();
    // The lambda captures nothing and takes what it needs as parameters, which are copied into the
    // coroutine frame. Captures would live in the lambda object, and that is gone at the end of
    // this statement, before runSync drives the task.
    auto task = [](std::shared_ptr<HttpClient> c, QString url, TestHttpServer *srv) -> QCoro::Task<QPair<qint64, qint64>> {
        HttpRequest r;
        r.url = QUrl(url);
        HttpResponse resp = co_await c->send(r);
        co_await delay(400ms); // not reading
        // Read before the loop below starts to take the body, so it shows what was sent while
        // nobody was reading.
        const qint64 sentWhileIdle = srv->bodyBytesSent();
        qint64 got = 0;
        std::optional<QByteArray> b;
        for (;;) {
            b = co_await resp.body->next();
            if (!b) break;
            got += b->size();
        }
        co_return qMakePair(sentWhileIdle, got);
    }(client, server.url("/big"), &server);
    const auto [sentWhileIdle, got] = runSync(std::move(task));
    // Socket buffers and the client's own buffer take some data even when nobody reads, so the
    // bound is a third of the body and not zero. The second check shows that the held transfer
    // resumes and arrives in full.
    EXPECT_LT(sentWhileIdle, 32ll * 1024 * 1024);
    EXPECT_EQ(got, size);
}

TEST(HttpClient, CloseAbortsPendingAnswersAndBodies) {
    TestHttpServer server;
    server.route("/never", [](const Request &) {
        Response r;
        r.never = true;
        return r;
    });
    server.route("/slow", [](const Request &) {
        Response r = Response::text(200, QByteArray(200000, 'y'));
        // 200,000 bytes at 20,000 a second take ten seconds, so the body is still on its way when
        // the client is closed after 300 ms.
        r.bytesPerSecond = 20000;
        return r;
    });
    auto client = std::make_shared<HttpClient>();
    // This one is suspended inside send() when the close comes, and the next one inside next(). In
    // the latter send() stands outside the try block, since only the reading is expected to fail.
    auto pending = [](std::shared_ptr<HttpClient> c, QString url) -> QCoro::Task<QString> {
        try {
            HttpRequest r;
            r.url = QUrl(url);
            co_await c->send(r);
        } catch (const HttpClientError &e) {
            co_return e.kind() == HttpClientError::Kind::Closed ? QStringLiteral("closed") : e.message();
        }
        co_return QStringLiteral("answered");
    };
    auto reading = [](std::shared_ptr<HttpClient> c, QString url) -> QCoro::Task<QString> {
        HttpRequest r;
        r.url = QUrl(url);
        HttpResponse resp = co_await c->send(r);
        try {
            while (co_await resp.body->next()) {
            }
        } catch (const HttpClientError &e) {
            co_return e.kind() == HttpClientError::Kind::Closed ? QStringLiteral("closed") : e.message();
        }
        co_return QStringLiteral("read to the end");
    };
    // A QCoro task starts running when it is called, so both requests are under way before the
    // timer is set. The first runSync runs the event loop in which the timer fires.
    auto a = pending(client, server.url("/never"));
    auto b = reading(client, server.url("/slow"));
    QTimer::singleShot(300, [client]() { client->close(); });
    EXPECT_EQ(runSync(std::move(a)), "closed");
    EXPECT_EQ(runSync(std::move(b)), "closed");
    EXPECT_TRUE(client->isClosed());
    // Closing is final: a request made afterwards fails as well, although the server is still
    // there.
    EXPECT_THROW(runSync(client->get(QUrl(server.url("/slow")))), HttpClientError);
}

TEST(HttpClient, ABodyCutShortFailsAndAWithTimeoutLimitsOneAwait) {
    TestHttpServer server;
    server.route("/cut", [](const Request &) {
        Response r = Response::text(200, QByteArray(100000, 'z'));
        // The length announced is 100,000 bytes but the connection drops after 30,000, so the end
        // of the connection must not pass for the end of the body.
        r.dropAfter = 30000;
        return r;
    });
    server.route("/never", [](const Request &) {
        Response r;
        r.never = true;
        return r;
    });
    auto client = std::make_shared<HttpClient>();
    try {
        runSync(fetch(client, getRequest(server.url("/cut"))));
        FAIL() << "a cut body read as complete";
    } catch (const HttpClientError &e) {
        EXPECT_EQ(e.kind(), HttpClientError::Kind::BodyCutShort);
    }
    // The time limit belongs to the await and not to the client, so it surfaces as TimeoutError
    // instead of an HttpClientError.
    EXPECT_THROW(runSync(withTimeout(client->get(QUrl(server.url("/never"))), 200ms)), TimeoutError);
}

TEST(HttpClient, DrainAndReadAllTakeTheRestOfTheBody) {
    TestHttpServer server;
    const QByteArray data = pattern(3 * 1024 * 1024);
    server.serveBytes("/file", data);
    auto client = std::make_shared<HttpClient>();
    auto task = [](std::shared_ptr<HttpClient> c, QUrl url) -> QCoro::Task<QByteArray> {
        HttpResponse first = co_await c->get(url);
        // drain() reads to the end and gives no data back. The second request checks that the
        // client works on after it, and the request count that the second body came from the
        // server again.
        co_await first.body->drain();
        HttpResponse second = co_await c->get(url);
        co_return co_await second.body->readAll();
    }(client, QUrl(server.url("/file")));
    EXPECT_EQ(runSync(std::move(task)), data);
    EXPECT_EQ(server.requestsFor("/file").size(), 2);
}

TEST(HttpClient, ReadAllAndDrainTakeABodyThatArrivesInPieces) {
    TestHttpServer server;
    server.route("/page", [](const Request &) {
        Response r = Response::text(200, QByteArray(3000, 'p'), "text/html");
        r.bytesPerSecond = 20000; // several blocks, each waited for
        return r;
    });
    auto client = std::make_shared<HttpClient>();
    auto task = [](std::shared_ptr<HttpClient> c, QString url) -> QCoro::Task<QPair<QByteArray, bool>> {
        HttpResponse whole = co_await c->get(QUrl(url));
        QByteArray body = co_await whole.body->readAll();
        HttpResponse drained = co_await c->get(QUrl(url));
        co_await drained.body->drain();
        // drain() has no result to compare, so received() is what shows that all 3000 bytes were
        // taken and that it did not stop at the first wait.
        co_return qMakePair(body, drained.body->received() == 3000);
    }(client, server.url("/page"));
    const auto [body, drainedToTheEnd] = runSync(std::move(task));
    EXPECT_EQ(body, QByteArray(3000, 'p'));
    EXPECT_TRUE(drainedToTheEnd);
}

namespace {

// Resident memory of this process in KiB.
using test::residentKiB;

// A server whose answer starts and whose headers never end: one header line after another.
// Answers every request with a status line and then header lines: without end (`endless`), or one
// line and then nothing more.
class EndlessHeaderServer : public QObject {
public:
    explicit EndlessHeaderServer(bool endless) : _endless(endless) {
        _server.listen(QHostAddress::LocalHost);
        connect(&_server, &QTcpServer::newConnection, this, [this]() {
            // One newConnection signal can stand for several waiting connections, so they are
            // taken until none is left.
            while (QTcpSocket *s = _server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s]() {
                    s->readAll();
                    s->write("HTTP/1.1 200 OK\r\nX-First: a\r\n");
                    if (_endless) feed(s);
                });
                // Each time the socket has passed some bytes on, the buffer is filled up again,
                // which keeps the head coming for as long as the client reads.
                if (_endless) connect(s, &QTcpSocket::bytesWritten, s, [s]() { feed(s); });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(_server.serverPort()); }

private:
    // Filling stops at 256 KiB of unsent data because the server lives in the process whose memory
    // is measured: an unbounded buffer here would look like growth in the client. A line is 1012
    // bytes, so the 65th one takes the head past 64 KiB.
    static void feed(QTcpSocket *s) {
        static const QByteArray lines = QByteArray("X-Filler: ") + QByteArray(1000, 'a') + "\r\n";
        while (s->bytesToWrite() < 256 * 1024) s->write(lines);
    }
    bool _endless;
    QTcpServer _server;
};

} // namespace

// A head that never ends fails at the size limit when it keeps coming, at the time limit when it
// stalls; memory stays flat either way.
TEST(HttpClient, HeadersThatNeverEndFailAtTheLimitWithMemoryFlat) {
    const struct {
        bool endless;
        const char *message;
    } cases[] = {
        {true, "Response headers larger than 64 KiB"},
        {false, "No complete response headers within 5 s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        EndlessHeaderServer server(c.endless);
        auto client = std::make_shared<HttpClient>();
        HttpRequest request = getRequest(server.url());
        // Sets the time that the second message names. The 30 s given to runSync are only a
        // backstop, long enough for the client's own limit to strike first.
        request.headersTimeout = 5s;
        const qint64 before = residentKiB();
        try {
            runSync(fetch(client, request), 30s);
            ADD_FAILURE() << "a head without end was answered";
        } catch (const HttpClientError &e) {
            // Size and time limit share one kind of error, so the message is what tells which of
            // them ended the request.
            EXPECT_EQ(e.kind(), HttpClientError::Kind::HeaderLimit);
            EXPECT_EQ(e.message(), QString::fromLatin1(c.message));
        }
        // Both sides count in KiB, so the growth allowed is 64 MiB. That leaves room for buffers
        // and the allocator.
        EXPECT_LT(residentKiB() - before, 64 * 1024);
    }
}

TEST(HttpClient, AHeaderBlockPastTheLimitFailsAndRepeatedLinesAreKept) {
    TestHttpServer server;
    server.route("/big", [](const Request &) {
        // One line of 70,000 bytes: past our limit, within what Qt itself reads (about 100 lines).
        return Response::text(200, "x").header("X-Filler", QByteArray(70000, 'a'));
    });
    server.route("/repeated", [](const Request &) {
        return Response::text(200, "x")
            .header("Content-Disposition", "attachment; filename=first.pdf")
            .header("Content-Disposition", "attachment")
            .header("Set-Cookie", "a=1")
            .header("Set-Cookie", "b=2; Path=/");
    });
    auto client = std::make_shared<HttpClient>();
    try {
        runSync(fetch(client, getRequest(server.url("/big"))));
        ADD_FAILURE() << "70 KB of headers were taken";
    } catch (const HttpClientError &e) {
        EXPECT_EQ(e.kind(), HttpClientError::Kind::HeaderLimit);
        EXPECT_EQ(e.message(), QStringLiteral("Response headers larger than 64 KiB"));
    }
    const Fetched f = runSync(fetch(client, getRequest(server.url("/repeated"))));
    QStringList cookies;
    // headerList keeps one entry per received line, unlike header(), which gives a joined value.
    // Cookies are joined by a bare comma and other repeated fields by a comma and a space, as the
    // last two checks show.
    for (const auto &[name, value] : f.response.headerList)
        if (name == QLatin1String("set-cookie")) cookies << value;
    EXPECT_EQ(cookies, QStringList({"a=1", "b=2; Path=/"}));
    EXPECT_EQ(f.response.header("set-cookie"), "a=1,b=2; Path=/");
    EXPECT_EQ(f.response.header("content-disposition"), "attachment; filename=first.pdf, attachment");
}

TEST(HttpClient, HostOverrideSendsListedHostsToTheirFakeServerWithTheirOwnHostHeader) {
    TestHttpServer site;
    TestHttpServer other;
    site.route("/start", [](const Request &) {
        Response r;
        r.status = 302;
        r.header("Location", "https://cdn.example.net/file");
        return r;
    });
    other.route("/file", [](const Request &) { return Response::text(200, "media"); });
    // The overrides belong to the class and not to one client, so they are cleared right after the
    // fetch, before the checks, and later tests are not redirected. One key has capitals to show
    // that hosts match in any case.
    HttpClient::setHostOverridesForTesting({{QStringLiteral("www.example.com"), site.url("")},
                                            {QStringLiteral("CDN.example.net"), other.url("")}});
    auto client = std::make_shared<HttpClient>();
    const auto got = runSync(fetch(client, getRequest(QStringLiteral("https://www.example.com/start"), {{"Cookie", "sid=1"}})));
    HttpClient::setHostOverridesForTesting({});
    EXPECT_EQ(got.body, "media");
    EXPECT_EQ(got.response.url, QUrl(QStringLiteral("https://cdn.example.net/file")));
    ASSERT_EQ(site.requestsFor("/start").size(), 1);
    EXPECT_EQ(site.requestsFor("/start")[0].header("Host"), "www.example.com");
    ASSERT_EQ(other.requestsFor("/file").size(), 1);
    EXPECT_EQ(other.requestsFor("/file")[0].header("Host"), "cdn.example.net");
    // The redirect left the site: the cookie stayed behind although both went to loopback.
    EXPECT_FALSE(other.requestsFor("/file")[0].hasHeader("Cookie"));
}

namespace {

// A server that answers from a script: the first request of each connection with `first`, every
// later one with a one-byte answer, closing after an answer when told to. It counts connections and
// requests.
class ScriptedServer : public QObject {
public:
    struct Answer {
        QByteArray bytes;
        bool close = false;  // close the connection after writing
        bool silent = false; // close without answering
    };
    // Both numbers start at 1, and request counts within its connection, so (1, 2) is the second
    // request on the first connection. The default answer has a length and keeps the connection
    // open, which leaves it fit for another request.
    std::function<Answer(int connection, int request)> script = [](int, int) {
        return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"};
    };
    int connections = 0;
    int requests = 0;

    ScriptedServer() {
        _server.listen(QHostAddress::LocalHost);
        connect(&_server, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *s = _server.nextPendingConnection()) {
                const int connection = ++connections;
                // Each connection has its own unparsed bytes and its own count. Both are held by
                // the slot below and go away with the socket.
                auto pending = std::make_shared<QByteArray>();
                auto count = std::make_shared<int>(0);
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                connect(s, &QTcpSocket::readyRead, s, [this, s, connection, pending, count]() {
                    *pending += s->readAll();
                    qsizetype end;
                    // A single read may bring part of a request or more than one, so whole
                    // requests are cut off the front until none is left.
                    while ((end = pending->indexOf("\r\n\r\n")) >= 0) {
                        const QByteArray head = pending->left(end);
                        qsizetype length = 0;
                        // The length is the value behind the 15 characters of the name and colon,
                        // and 0 when there is no such line. A request is whole at end + 4 + length
                        // bytes, where 4 is the blank line; before that the slot returns and waits
                        // for the next read.
                        for (const QByteArray &line : head.split('\n'))
                            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
                        if (pending->size() < end + 4 + length) return;
                        pending->remove(0, end + 4 + length);
                        // requests counts over all connections, while *count restarts with each.
                        // Tests need both: one to see a request sent again, the other to choose an
                        // answer.
                        ++requests;
                        const Answer a = script(connection, ++*count);
                        if (!a.silent) s->write(a.bytes);
                        if (a.close || a.silent) {
                            // disconnectFromHost first sends what is still buffered, so an answer
                            // marked close arrives whole before the connection ends.
                            s->disconnectFromHost();
                            return;
                        }
                    }
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/f").arg(_server.serverPort()); }

private:
    QTcpServer _server;
};

struct Outcome {
    QByteArray body;
    std::optional<HttpClientError::Kind> failure;
    QString message;
};

// Turns a failure into data so that a table can compare it. When fetch throws, body stays empty
// even if some bytes had arrived; failure is empty on success.
Outcome fetchOutcome(const std::shared_ptr<HttpClient> &client, HttpRequest request) {
    Outcome o;
    try {
        o.body = runSync(fetch(client, std::move(request))).body;
    } catch (const HttpClientError &e) {
        o.failure = e.kind();
        o.message = e.message();
    }
    return o;
}

} // namespace

// Plain http goes over Zorbel's own HTTP/1.1: a body ends at its length, its last chunk or the end
// of the connection; an answer that cannot be read fails with what was wrong; and a connection
// serves the next request only when its answer left it clean.
TEST(HttpClient, PlainHttpBodiesEndWhereTheirFramingSaysAndOnlyCleanConnectionsAreKept) {
    using K = HttpClientError::Kind;
    // An empty failure means that the body is expected whole. kept follows from how the body
    // ended: at its length or last chunk the connection can go on, unless the answer closes it, is
    // HTTP/1.0 without keep-alive, or left bytes behind. With EXTRA still unread, the next answer
    // would start in the wrong place.
    const struct {
        const char *name;
        QByteArray method;
        ScriptedServer::Answer answer;
        const char *body;
        std::optional<K> failure;
        const char *message;
        bool kept; // the next request went on the same connection
    } cases[] = {
        {"length", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, "hello", {}, "", true},
        {"interim and chunked", "GET",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n"},
         "hello world", {}, "", true},
        {"bytes past the length", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA"}, "hello", {}, "", false},
        {"connection close", "GET", {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"}, "ok", {}, "", false},
        {"HTTP/1.0", "GET", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, "ok", {}, "", false},
        {"HTTP/1.0 keep-alive", "GET", {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok"}, "ok", {}, "", true},
        {"to the end", "GET", {"HTTP/1.1 200 OK\r\n\r\nuntil the end", true}, "until the end", {}, "", false},
        {"head", "HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, "", {}, "", true},
        {"no content", "GET", {"HTTP/1.1 204 No Content\r\n\r\n"}, "", {}, "", true},
        {"bad chunk", "GET", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, "", K::Transport, "Invalid chunked encoding", false},
        {"chunk cut", "GET", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true}, "", K::BodyCutShort,
         "Connection closed while receiving data", false},
        {"length cut", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", true}, "", K::BodyCutShort,
         "Connection closed while receiving data", false},
        {"two lengths", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello"}, "", K::Transport,
         "Invalid Content-Length in the response", false},
        {"not http", "GET", {"ICY 200 OK\r\n\r\n"}, "", K::Transport, "Invalid HTTP response", false},
        {"no answer", "GET", {"", false, true}, "", K::Transport, "Connection closed", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.script = [&c](int connection, int request) {
            // Only the very first request gets the row's answer. Whatever follows, on the old
            // connection or a new one, gets x, so the second fetch succeeds either way and the
            // number of connections tells which it used.
            if (connection == 1 && request == 1) return c.answer;
            return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"};
        };
        auto client = std::make_shared<HttpClient>();
        HttpRequest request = getRequest(server.url());
        request.method = c.method;
        const Outcome first = fetchOutcome(client, request);
        EXPECT_EQ(first.failure, c.failure) << first.message.toStdString();
        EXPECT_EQ(first.message, QString::fromLatin1(c.message));
        if (!c.failure) {
            EXPECT_EQ(first.body, QByteArray(c.body));
        }
        const Outcome second = fetchOutcome(client, getRequest(server.url()));
        EXPECT_EQ(second.body, "x") << second.message.toStdString();
        EXPECT_EQ(server.connections, c.kept ? 1 : 2);
    }
}

// A kept connection the server closes as the next request reaches it: a GET goes out once more on
// a new connection; a POST, which must not be sent twice, fails.
TEST(HttpClient, ARequestAKeptConnectionLostIsSentAgainOnlyWhenThatDoesNoHarm) {
    for (const QByteArray &method : {QByteArray("GET"), QByteArray("POST")}) {
        SCOPED_TRACE(method.toStdString());
        ScriptedServer server;
        server.script = [](int connection, int request) {
            // The first answer leaves the connection open, and the second request on it is read
            // and dropped without a byte in reply. To the client this looks the same as a
            // connection that had timed out on the server.
            if (connection == 1 && request == 2) return ScriptedServer::Answer{"", false, true};
            return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
        };
        auto client = std::make_shared<HttpClient>();
        HttpRequest request = getRequest(server.url());
        request.method = method;
        request.body = method == "POST" ? QByteArray("data") : QByteArray();
        EXPECT_EQ(fetchOutcome(client, request).body, "ok");
        const Outcome again = fetchOutcome(client, request);
        if (method == "GET") {
            EXPECT_EQ(again.body, "ok") << again.message.toStdString();
            EXPECT_EQ(server.connections, 2);
            // The three are the first request, the one lost on the old connection and its repeat
            // on the new one. For POST the count stays at 2, which proves that nothing was
            // repeated.
            EXPECT_EQ(server.requests, 3);
        } else {
            EXPECT_EQ(again.failure, HttpClientError::Kind::Transport);
            EXPECT_EQ(again.message, "Connection closed");
            EXPECT_EQ(server.requests, 2);
        }
    }
}

// One client opens at most six connections to one server; the requests past them wait for a
// connection to come free and go out on it.
TEST(HttpClient, AtMostSixConnectionsGoToOneServerAndTheRestWaitTheirTurn) {
    TestHttpServer server;
    auto release = std::make_shared<bool>(false);
    server.route("/held", [release](const Request &) {
        Response r = Response::text(200, QByteArray(1000, 'h'));
        // The answer stops after 10 of its 1000 bytes until the flag is set, so each request
        // served keeps its connection busy.
        r.holdAfter = 10;
        r.release = release;
        return r;
    });
    auto client = std::make_shared<HttpClient>();
    auto all = [](std::shared_ptr<HttpClient> c, QString url) -> QCoro::Task<int> {
        std::vector<QCoro::Task<Fetched>> running;
        // Each task starts as it is created, so all eight requests are open at once; they are only
        // awaited one by one below.
        for (int i = 0; i < 8; ++i) running.push_back(fetch(c, getRequest(url)));
        int whole = 0;
        for (auto &t : running) whole += (co_await std::move(t)).body.size() == 1000 ? 1 : 0;
        co_return whole;
    };
    auto task = all(client, server.url("/held"));
    ASSERT_TRUE(zorbel::test::waitUntil([&]() { return server.requests().size() == 6; }));
    EXPECT_EQ(server.connectionCount(), 6);
    *release = true;
    EXPECT_EQ(runSync(std::move(task)), 8);
    // Still six after all eight bodies have arrived: the last two requests went out on connections
    // that had come free. The count taken while the answers were held could not show that by
    // itself.
    EXPECT_EQ(server.connectionCount(), 6);
    EXPECT_EQ(server.requests().size(), 8);
}

// A header a caller builds from outside text never splits the request: a line break in it is refused
// before anything is sent.
TEST(HttpClient, ARequestHeaderWithALineBreakIsRefusedAndNothingIsSent) {
    ScriptedServer server;
    auto client = std::make_shared<HttpClient>();
    // CR LF, a lone LF and a lone CR are each refused, since a server may take any of them for the
    // end of a line. The message names the header but leaves out its value.
    for (const QByteArray &value : {QByteArray("a\r\nX-Injected: 1"), QByteArray("a\nb"), QByteArray("a\rb")}) {
        const Outcome o = fetchOutcome(client, getRequest(server.url(), {{"Cookie", value}}));
        EXPECT_EQ(o.failure, HttpClientError::Kind::Transport);
        EXPECT_EQ(o.message, "Invalid request header: Cookie");
    }
    EXPECT_EQ(fetchOutcome(client, getRequest(server.url(), {{"Bad Name", "1"}})).message, "Invalid request header: Bad Name");
    EXPECT_EQ(fetchOutcome(client, getRequest(server.url())).body, "x");
    // The four refused requests never reached the server: the one it counted is the plain request
    // just before.
    EXPECT_EQ(server.requests, 1);
}

TEST(HttpClient, ARefusedConnectionFailsWithItsReason) {
    // Listening and closing again yields a port number that nobody listens on, so the connection
    // is refused at once.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    auto client = std::make_shared<HttpClient>();
    const Outcome o = fetchOutcome(client, getRequest(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
    EXPECT_EQ(o.failure, HttpClientError::Kind::Transport);
    EXPECT_EQ(o.message, "Connection refused");
}

// A plain http body framed by its length or the end of the connection moves into a pipe whole, the
// bytes that came with the head first; one cut short fails as a block reader's does; a chunked
// body cannot be moved so and is read in blocks.
TEST(HttpClient, APlainBodyMovesIntoAPipeWholeOrFailsWhereItIsCut) {
    // The extra 17 bytes keep the size from being a multiple of the 64 KiB asked for, so a full
    // run cannot consist of full moves alone. In the row named cut the announced length is 5 bytes
    // more than what is sent.
    const QByteArray data = pattern(3 * 1024 * 1024 + 17);
    const struct {
        const char *name;
        QByteArray answer;
        bool close;
        bool splices;
        QByteArray body;
        std::optional<HttpClientError::Kind> failure;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(data.size()) + "\r\n\r\n" + data, false, true, data, {}},
        {"to the end", "HTTP/1.1 200 OK\r\n\r\n" + data, true, true, data, {}},
        {"cut", "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(data.size() + 5) + "\r\n\r\n" + data, true, true, {},
         HttpClientError::Kind::BodyCutShort},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, false, "abc", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.script = [&c](int, int) { return ScriptedServer::Answer{c.answer, c.close}; };
        auto client = std::make_shared<HttpClient>();
        HttpResponse response = runSync(client->send(getRequest(server.url())));
        // Known as soon as the head is read, before any of the body is taken, so a caller can
        // choose between moving and reading.
        EXPECT_EQ(response.body->canSplice(), c.splices);
        if (!c.splices) {
            EXPECT_EQ(runSync(response.body->readAll()), c.body);
            continue;
        }
        int ends[2];
        // ends[0] is read from and ends[1] written to. Non-blocking matters for the check below:
        // if the pipe holds less than was reported, read fails at once instead of hanging the
        // test.
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        auto moveAll = [](std::shared_ptr<HttpBody> body, int in, int out) -> QCoro::Task<QByteArray> {
            QByteArray got;
            std::optional<qint64> moved;
            char buffer[65536];
            for (;;) {
                // The pipe is emptied after each move. It has limited room, so without that a
                // later move would find no space and the body would not get through. An empty
                // result is the end of the body.
                moved = co_await body->spliceInto(in, sizeof buffer);
                if (!moved) break;
                for (qint64 left = *moved; left > 0;) {
                    const ssize_t n = ::read(out, buffer, size_t(std::min<qint64>(left, sizeof buffer)));
                    if (n <= 0) throw std::runtime_error("the pipe holds fewer bytes than moved");
                    got.append(buffer, n);
                    left -= n;
                }
            }
            co_return got;
        };
        try {
            const QByteArray got = runSync(moveAll(response.body, ends[1], ends[0]));
            // Getting here means that the body ended without an error, which is wrong for the cut
            // row. The contents are compared inside EXPECT_TRUE so that a mismatch prints the size
            // and not 3 MiB of data.
            EXPECT_FALSE(c.failure);
            EXPECT_TRUE(got == c.body) << got.size();
        } catch (const HttpClientError &e) {
            EXPECT_EQ(c.failure, e.kind()) << e.message().toStdString();
        }
        ::close(ends[0]);
        ::close(ends[1]);
    }
}
