/*
 * Tests the ordered header map and the two ways to fetch a page from a test server: readPage,
 * which returns the whole body, and sendPage, which returns once the head is in and leaves the
 * body to the caller. runSync drives these asynchronous calls to their end, and failures surface
 * as exceptions whose message text is compared. Each test first sets up its routes, then sends
 * requests, and often asks the server afterwards what it received.
 */
#include "core/http_page.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/app_error.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/virtual_time.h"

#include <gtest/gtest.h>

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;

namespace {

QString q(const char *utf8) { return QString::fromUtf8(utf8); }

// Returns the names as stored, so comparing the lists checks order and spelling together.
QStringList names(const HeaderMap &headers) {
    QStringList out;
    for (const auto &h : headers) out << h.first;
    return out;
}

// An answer that never comes.
Response silent() {
    Response r;
    // With no answer coming, only the request's own limit can end the wait.
    r.never = true;
    return r;
}

// The default of 15 s is what shows up as "15000 ms" in the timeout message expected below.
PageRequest get(const QString &url, std::chrono::milliseconds limit = 15s) {
    PageRequest request;
    request.url = url;
    request.limit = limit;
    return request;
}

// The failure text of a page read, or empty when it succeeded.
template <class E>
QString failureOf(HttpClient &client, PageRequest request) {
    // Only E is caught. An exception of an unrelated type leaves this function and fails the test,
    // so the template argument checks the kind of failure as well.
    try {
        runSync(readPage(client, std::move(request)), 20s);
    } catch (const E &e) {
        return e.message();
    }
    return {};
}

} // namespace

TEST(HeaderMap, SetKeepsThePlaceOfTheFirstOfTheNameInAnyCase) {
    const struct {
        const char *name;
        HeaderMap before;
        QString set, value;
        QStringList names;
        QString cookie;
    } cases[] = {
        {"a new name is appended", {{q("Accept"), q("*/*")}}, q("Cookie"), q("a=1"), {q("Accept"), q("Cookie")}, q("a=1")},
        {"the same name in another case keeps its place and spelling",
         {{q("cookie"), q("old")}, {q("Accept"), q("*/*")}},
         q("Cookie"),
         q("new"),
         {q("cookie"), q("Accept")},
         q("new")},
        {"later ones of the name go", {{q("Cookie"), q("1")}, {q("Accept"), q("*/*")}, {q("COOKIE"), q("2")}}, q("Cookie"), q("3"),
         {q("Cookie"), q("Accept")}, q("3")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HeaderMap headers = c.before;
        headers.set(c.set, c.value);
        // In the second case "Cookie" is set over "cookie": the old spelling and first place stay,
        // and only the value changes.
        EXPECT_EQ(names(headers), c.names);
        EXPECT_EQ(headers.value(q("COOKIE")), c.cookie);
    }

    HeaderMap headers = {{q("X-A"), q("1")}, {q("x-a"), q("2")}, {q("Accept"), q("*/*")}};
    EXPECT_TRUE(headers.contains(q("x-A")));
    // An absent name gives a null string, not merely an empty one.
    EXPECT_TRUE(headers.value(q("Referer")).isNull());
    // Both X-A and x-a must go, not just the first match.
    headers.remove(q("X-a"));
    EXPECT_EQ(names(headers), QStringList{q("Accept")});
    // The accented letter is one character in the QString and leaves as the two UTF-8 bytes C3 A9.
    const HttpHeaderList lines = HeaderMap{{q("X-Name"), q("caf\xC3\xA9")}}.lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].second, QByteArray("caf\xC3\xA9"));
}

// GoogleTest builds a new fixture for each test, so routes and recorded requests don't carry over.
class PageRead : public ::testing::Test {
protected:
    // Clock is shared by the whole process, so it is reset here to keep one test's time out of the
    // next.
    void TearDown() override { Clock::reset(); }
    TestHttpServer server;
    HttpClient client;
};

TEST_F(PageRead, HeadersGoOutInTheirOrderAndAnyStatusIsAnAnswer) {
    // The byte E9 is an accented e in ISO-8859-1. The text expected below holds the same letter,
    // which shows that text() follows the charset of the content type.
    server.route("/page", [](const Request &) { return Response::text(404, "caf\xe9", "text/html; charset=ISO-8859-1"); });
    server.route("/moved", [](const Request &) { return Response::text(302, "").header("Location", "/page"); });
    // Neither the alphabet nor a hash gives this order.
    const HeaderMap sent = {{q("X-Zeta"), q("1")}, {q("X-Alpha"), q("2")}, {q("X-Mid"), q("3")}, {q("X-Beta"), q("4")}};
    PageRequest request{"GET", server.url("/moved"), sent, {}, 15s};
    // The request goes to /moved, is redirected to /page, and returns its 404 as an ordinary
    // answer; page.url is the final address.
    const PageResponse page = runSync(readPage(client, request));
    EXPECT_EQ(page.status, 404);
    EXPECT_EQ(page.url, QUrl(server.url("/page")));
    EXPECT_EQ(page.text(), q("caf\xC3\xA9"));
    QStringList seen;
    // Only the X- names are compared, since the client may send headers of its own. They are read
    // from the request after the redirect, so the order must survive that too.
    for (const auto &[name, value] : server.requestsFor("/page").value(0).headers)
        if (name.startsWith("X-")) seen << QString::fromLatin1(name);
    EXPECT_EQ(seen, names(sent));

    // With no redirects allowed, the redirect is the answer.
    request.maxRedirects = 0;
    const PageResponse moved = runSync(readPage(client, request));
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.headers.value("location"), "/page");
}

TEST_F(PageRead, FailuresNameTheAddressWithoutItsQuery) {
    server.route("/never", [](const Request &) { return silent(); });
    test::VirtualTime time;
    // The query stands for something private: the messages expected below stop before the question
    // mark.
    const QString never = server.url("/never") + q("?token=secret");
    EXPECT_EQ(failureOf<TimeoutError>(client, get(never)),
              q("TimeoutException after 15000 ms: ") + server.url("/never"));
    PageRequest quiet = get(never, 12s);
    // Turning this off drops the colon and the address, leaving the duration alone.
    quiet.limitNamesAddress = false;
    EXPECT_EQ(failureOf<TimeoutError>(client, quiet), q("TimeoutException after 12000 ms"));

    // An address that cannot be parsed fails before any request, its query left out.
    const int before = server.requests().size();
    // The space in the host is what makes the address invalid.
    const QString bad = failureOf<ZorbelError>(client, get(q("http://exa mple.com/x?token=secret")));
    EXPECT_TRUE(bad.startsWith(q("Invalid URL: "))) << bad.toStdString();
    EXPECT_FALSE(bad.contains(q("secret"))) << bad.toStdString();
    EXPECT_EQ(failureOf<ZorbelError>(client, get(QString())), q("Invalid URL: "));
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(PageRead, ABodyPastTheCapFails) {
    // One byte over the cap is the smallest body refused; left(kMaxPageBody) below cuts it to the
    // largest one accepted.
    const QByteArray big(kMaxPageBody + 1, 'x');
    // The handlers hold big by reference, and the fixture's server outlives it, so no request may
    // reach them after the test body ends.
    server.route("/big", [&big](const Request &) { return Response::text(200, big); });
    server.route("/full", [&big](const Request &) { return Response::text(200, big.left(kMaxPageBody)); });
    EXPECT_EQ(runSync(readPage(client, get(server.url("/full")))).body.size(), kMaxPageBody);
    EXPECT_EQ(failureOf<HttpClientError>(client, get(server.url("/big"))), q("Response body too large"));
}

TEST_F(PageRead, AHeadReadLeavesTheBodyToTheCallerAsTheServerSendsIt) {
    const QByteArray file(3 * 1024 * 1024, 'x');
    // 3 MiB at 1 MiB per second takes about three seconds, long enough for the head to be returned
    // with the body incomplete. Requests without Range are not slowed, which keeps the full reads
    // below quick.
    server.route("/file", [&file](const Request &r) {
        Response answer = Response::text(200, file, "video/mp4"); // a server that ignores the range
        if (r.hasHeader("Range")) answer.bytesPerSecond = 1024 * 1024; // still arriving when the head is in
        return answer;
    });
    server.route("/moved", [](const Request &) { return Response::text(302, "").header("Location", "/file"); });
    PageRequest request{"GET", server.url("/moved"), {{q("Range"), q("bytes=0-1023")}}, {}, 15s};
    HttpResponse head = runSync(sendPage(client, request));
    // The status is 200 and not 206 because the range was ignored. sendPage passes that on without
    // an error, so its caller has to look at the status.
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.url, QUrl(server.url("/file")));
    EXPECT_EQ(head.header(q("content-type")), q("video/mp4"));
    EXPECT_LT(head.body->received(), file.size()); // not read for the caller
    // The caller owns the unfinished body, so it ends the transfer itself before the next
    // requests.
    head.body->cancel();
    const Request seen = server.requestsFor("/file").value(0);
    EXPECT_EQ(seen.header("Range"), "bytes=0-1023");
    EXPECT_EQ(seen.header("Accept-Encoding"), "identity"); // a ranged probe gets the bytes it asked for
    // A page read asks for a compressed answer instead; the body is the caller's to read.
    runSync(readPage(client, get(server.url("/moved"))));
    EXPECT_NE(server.requestsFor("/file").value(1).header("Accept-Encoding"), "identity");
    HttpResponse whole = runSync(sendPage(client, get(server.url("/file"))));
    EXPECT_EQ(runSync(whole.body->readAll(), 20s), file);
}

TEST_F(PageRead, AHeadReadFailsWithinItsLimitByTheNameItIsGiven) {
    server.route("/never", [](const Request &) { return silent(); });
    test::VirtualTime time;
    PageRequest named = get(server.url("/never") + q("?token=secret"), 20s);
    // The given name replaces the address in the timeout message.
    named.limitName = q("size probe");
    try {
        runSync(sendPage(client, named), 20s);
        // Reached only if no exception came; without it, an unexpected answer would pass
        // unnoticed.
        ADD_FAILURE() << "answered";
    } catch (const TimeoutError &e) {
        EXPECT_EQ(e.message(), q("TimeoutException after 20000 ms: size probe"));
    }
    // Without a limitName the message falls back to the address, again cut before the query, as
    // for readPage.
    PageRequest shown = get(server.url("/never") + q("?token=secret"), 8s);
    try {
        runSync(sendPage(client, shown), 20s);
        ADD_FAILURE() << "answered";
    } catch (const TimeoutError &e) {
        EXPECT_EQ(e.message(), q("TimeoutException after 8000 ms: ") + server.url("/never"));
    }
    // An address that cannot be parsed fails before any request.
    const int before = server.requests().size();
    EXPECT_THROW(runSync(sendPage(client, get(q("http://exa mple.com/x")))), ZorbelError);
    EXPECT_EQ(server.requests().size(), before);
}
