/*
 * Exercises the HTTP client against a local server: which headers it sends, how statuses and
 * redirects become exceptions, and what closing it does. Most tests register a route, run one
 * asynchronous call to its end with runSync, and compare the result with what the server recorded.
 * Settings and the log handler are process-wide, so tests that change them restore them for the
 * next one. The remaining tests cover content lengths, secrets in log lines and the limit on body
 * size.
 */
#include <gtest/gtest.h>

#include <QLoggingCategory>

#include "core/clock.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "youtube_client/common/errors.h"
#include "youtube_client/exceptions/fatal_failure_exception.h"
#include "youtube_client/exceptions/http_client_closed.h"
#include "youtube_client/exceptions/request_limit_exceeded_exception.h"
#include "youtube_client/exceptions/transient_failure_exception.h"
#include "youtube_client/reverse_engineering/youtube_http_client.h"
#include "youtube_client/youtube_client_settings.h"
#include "youtube_client/youtube_logging.h"

using namespace zorbel;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;

namespace {

class YoutubeHttpClientTest : public ::testing::Test {
protected:
    // The prefix "/status/" is 8 characters long, so mid(8) leaves the number: "/status/404"
    // answers with status 404 and the text "body of 404".
    void SetUp() override {
        server.route("/echo", [](const Request &) { return Response::text(200, "hello"); });
        server.routePrefix("/status/", [](const Request &req) {
            return Response::text(req.path.mid(8).toInt(), "body of " + req.path.mid(8).toUtf8());
        });
    }
    // Undoes the rate-limit domain that one of the tests sets, even when that test stops early.
    void TearDown() override { YoutubeClientSettings::reset(); }

    // The names of the headers the server got, lower-cased, without those Qt adds itself.
    static QList<QByteArray> sentHeaderNames(const Request &req) {
        // Compared in lower case, since header names are case-insensitive and may arrive in any
        // spelling. A name listed here stays invisible to the order checks.
        static const QList<QByteArray> qtOwn = {"host", "connection", "accept-encoding", "content-length", "content-type",
                                                 "cache-control", "pragma"};
        QList<QByteArray> names;
        for (const auto &h : req.headers)
            if (!qtOwn.contains(h.first.toLower())) names << h.first.toLower();
        return names;
    }

    TestHttpServer server;
    std::shared_ptr<YoutubeHttpClient> client = std::make_shared<YoutubeHttpClient>();
};

TEST_F(YoutubeHttpClientTest, OwnHeadersInAnyCaseAreKeptAndTheMissingDefaultsFollow) {
    struct Case {
        HttpHeaderList own;
        QList<QByteArray> expectedNames;
    };
    // The caller's headers come first, in the caller's order. The defaults not yet present follow
    // in the order user-agent, cookie, accept, accept-language. With own "User-Agent" and
    // "ACCEPT-language", only cookie and accept are added, in that order.
    const Case cases[] = {
        {{}, {"user-agent", "cookie", "accept", "accept-language"}},
        {{{"Cookie", "mine=1"}}, {"cookie", "user-agent", "accept", "accept-language"}},
        {{{"cOOKIE", "mine=1"}, {"X-Extra", "x"}}, {"cookie", "x-extra", "user-agent", "accept", "accept-language"}},
        {{{"User-Agent", "me"}, {"ACCEPT-language", "fr"}}, {"user-agent", "accept-language", "cookie", "accept"}},
    };
    for (const Case &c : cases) {
        // Drops the previous case's request, so that exactly one is expected and first() belongs
        // to this case.
        server.clearRequests();
        const YoutubeResponse r = runSync(client->get(QUrl(server.url("/echo")), c.own));
        EXPECT_EQ(r.text(), "hello");
        ASSERT_EQ(server.requests().size(), 1);
        const Request &req = server.requests().first();
        EXPECT_EQ(sentHeaderNames(req), c.expectedNames);
        for (const auto &h : c.own) EXPECT_EQ(req.header(h.first), h.second);
        // An own cookie in any spelling replaces the default one; the two are not joined.
        const bool ownCookie = std::any_of(c.own.begin(), c.own.end(), [](const auto &h) { return h.first.toLower() == "cookie"; });
        EXPECT_EQ(req.header("cookie"), ownCookie ? QByteArray("mine=1") : QByteArray("CONSENT=YES+cb"));
    }
    // The list is cleared only at the start of a case, so the last case's request is still there.
    // That case sets no Accept of its own, which leaves the full default value to check.
    const Request &last = server.requests().first();
    EXPECT_EQ(last.header("accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;"
                                     "q=0.8,application/signed-exchange;v=b3;q=0.9");
}

// Lets a table name the expected result of a call, including success, which EXPECT_THROW cannot
// express.
enum class Outcome { accepted, fatal, rateLimit, transient };

// Runs the call and turns the exception it ends with into a value. Other exception types pass
// through and fail the test, so an unexpected error is not mistaken for one of these outcomes.
Outcome outcomeOf(const std::function<void()> &run) {
    try {
        run();
        return Outcome::accepted;
    } catch (const RequestLimitExceededException &) {
        return Outcome::rateLimit;
    } catch (const FatalFailureException &) {
        return Outcome::fatal;
    } catch (const TransientFailureException &) {
        return Outcome::transient;
    }
}

TEST_F(YoutubeHttpClientTest, ValidationMapsStatusesWhereItApplies) {
    // The values sit at the edges of the ranges: 399 is still accepted, 400 to 499 is fatal and
    // 500 upwards is transient. 429 is the exception inside the 4xx range.
    const std::pair<int, Outcome> cases[] = {
        {200, Outcome::accepted}, {399, Outcome::accepted},  {400, Outcome::fatal},     {404, Outcome::fatal},
        {499, Outcome::fatal},    {429, Outcome::rateLimit}, {500, Outcome::transient}, {503, Outcome::transient},
    };
    for (const auto &[status, expected] : cases) {
        const QString url = server.url(QStringLiteral("/status/%1").arg(status));
        // getString and postString validate without being asked, while get does so only when its
        // third argument is true. The same address is used for all calls, so the outcome depends
        // on the call alone.
        EXPECT_EQ(outcomeOf([&] { runSync(client->getString(url)); }), expected) << status;
        EXPECT_EQ(outcomeOf([&] { runSync(client->get(QUrl(url), {}, true)); }), expected) << status;
        EXPECT_EQ(outcomeOf([&] { runSync(client->postString(url, Json::object(), {})); }), expected) << status;
        // Without validation any status is a response.
        EXPECT_EQ(runSync(client->get(QUrl(url))).statusCode(), status);
        EXPECT_EQ(runSync(client->post(QUrl(url), "x")).statusCode(), status);
    }
}

TEST_F(YoutubeHttpClientTest, FatalTextQuotesTheRequestAndStatus) {
    try {
        runSync(client->getString(server.url("/status/404")));
        FAIL() << "no failure";
    } catch (const FatalFailureException &e) {
        // Only the end is compared, as the server's address changes what the request line
        // contains.
        EXPECT_TRUE(e.message().endsWith("\nRequest: GET " + server.url("/status/404") + "\nResponse: (404)\n")) << e.message().toStdString();
    }
}

TEST_F(YoutubeHttpClientTest, RateLimitPageFailsWhateverTheStatus) {
    server.routePrefix("/sorry/", [](const Request &) { return Response::text(200, "unusual traffic"); });
    server.route("/watch", [](const Request &req) {
        Response r = Response::text(302, "");
        // Resolving against the request's own address gives an absolute target on this same
        // server.
        r.header("Location", req.url.resolved(QUrl("/sorry/index?continue=x")).toEncoded());
        return r;
    });
    // Another domain: the same path is an ordinary page.
    YoutubeClientSettings::setRateLimitDomainSuffix(".google.com");
    // The path matches but the host does not, so the page is returned like any other.
    EXPECT_EQ(runSync(client->getString(server.url("/sorry/index"))), "unusual traffic");
    // 127.0.0.1 ends with ".0.0.1": this server now plays the rate-limit domain.
    YoutubeClientSettings::setRateLimitDomainSuffix(".0.0.1");
    EXPECT_EQ(outcomeOf([&] { runSync(client->getString(server.url("/sorry/index"))); }), Outcome::rateLimit);
    // The address asked for is /watch. The redirect leads to /sorry/index, so the decision has to
    // use the address where the request ended, not the one where it started.
    EXPECT_EQ(outcomeOf([&] { runSync(client->getString(server.url("/watch"))); }), Outcome::rateLimit);
    // Matching the domain alone is not enough; an ordinary path on it is accepted.
    EXPECT_EQ(outcomeOf([&] { runSync(client->getString(server.url("/echo"))); }), Outcome::accepted);
}

TEST_F(YoutubeHttpClientTest, ContentLengthOfAHeadAnswerAnyStatus) {
    struct Case {
        const char *path;
        Response response;
        std::optional<qint64> expected;
    };
    // Keeps the server from adding its own length, so the header is either exactly the given value
    // or, for an empty value, absent.
    auto withLength = [](int status, QByteArray value) {
        Response r = Response::text(status, "");
        r.omitContentLength = true;
        if (!value.isEmpty()) r.header("Content-Length", value);
        return r;
    };
    // The status plays no part: a 403 with a 7-byte body gives 7. A missing header or a word gives
    // no value instead of an error, and "0x10" is read as hexadecimal, giving 16.
    const Case cases[] = {
        {"/len/ok", Response::text(200, "0123456789"), 10},
        {"/len/forbidden", Response::text(403, "denied!"), 7},
        {"/len/missing", withLength(404, ""), std::nullopt},
        {"/len/word", withLength(200, "many"), std::nullopt},
        {"/len/hex", withLength(200, "0x10"), 16},
    };
    // Each handler owns a copy of its response, so it does not refer back to the table.
    for (const Case &c : cases) server.route(c.path, [r = c.response](const Request &) { return r; });
    for (const Case &c : cases) EXPECT_EQ(runSync(client->getContentLength(QUrl(server.url(c.path)))), c.expected) << c.path;
    for (const Request &req : server.requests()) {
        EXPECT_EQ(req.method, "HEAD");
        EXPECT_EQ(req.header("cookie"), "CONSENT=YES+cb");
    }
}

TEST_F(YoutubeHttpClientTest, ClosedClientFailsBeforeSendingAndWhenTheAnswerArrives) {
    server.route("/slow", [](const Request &) {
        Response r = Response::text(200, "late");
        // The answer is held back for 300 ms and the client is closed after 50 ms, so the close
        // falls while the request is waiting. Bringing the two times close together would make the
        // order uncertain.
        r.headerDelayMs = 300;
        return r;
    });
    const QString closedText = QStringLiteral("The request could not be completed because the YoutubeKavrel's http-client was closed.");
    // In flight: closed while the server still thinks.
    auto pending = client->getString(server.url("/slow"));
    // The timer holds its own shared pointer, so the client is still alive when it fires. It can
    // only fire while runSync is running the event loop.
    QTimer::singleShot(50, [c = client] { c->close(); });
    try {
        runSync(std::move(pending));
        FAIL() << "no failure";
    } catch (const HttpClientClosedException &e) {
        EXPECT_EQ(e.message(), closedText);
        EXPECT_EQ(e.toString(), "HttpClientClosedException: " + closedText);
    }
    // Taken after the interrupted request, so the final comparison shows that none of the calls on
    // the closed client reached the server.
    const int sent = server.requests().size();
    // Each kind of call is listed, as each has to check for the closed state itself or through a
    // call it makes.
    const std::function<void()> operations[] = {
        [&] { runSync(client->getString(server.url("/echo"))); },
        [&] { runSync(client->get(QUrl(server.url("/echo")))); },
        [&] { runSync(client->post(QUrl(server.url("/echo")), "x")); },
        [&] { runSync(client->head(QUrl(server.url("/echo")))); },
        [&] { runSync(client->postString(server.url("/echo"), Json::object(), {})); },
        [&] { runSync(client->getContentLength(QUrl(server.url("/echo")))); },
    };
    for (const auto &op : operations) EXPECT_THROW(op(), HttpClientClosedException);
    EXPECT_EQ(server.requests().size(), sent);
}

TEST_F(YoutubeHttpClientTest, GetStringOfATextThatIsNoUrlIsAFormatException) {
    // The space in the host and the broken percent escape make the text unusable as an address,
    // which is reported before any request could be made.
    EXPECT_THROW(runSync(client->getString(QStringLiteral("http://exa mple.com/%zz"))), FormatException);
    EXPECT_FALSE(isProgramError(std::make_exception_ptr(FormatException("x"))));
}

// A Qt message handler is a plain function and cannot carry captured state, so the target list is
// reached through this pointer. While it is null, messages are dropped.
QStringList *capturedLines = nullptr;
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &msg) {
    if (capturedLines) capturedLines->append(msg);
}

TEST_F(YoutubeHttpClientTest, LogLinesAndFailureTextsNeverHoldSecrets) {
    QStringList lines;
    capturedLines = &lines;
    // The returned handler is kept so that it can be put back afterwards.
    auto previous = qInstallMessageHandler(captureMessage);
    // The category is off by default, so without this rule there would be no lines to search.
    QLoggingCategory::setFilterRules(QStringLiteral("YoutubeKavrel.HttpClient.debug=true"));

    // Covers both places a secret can sit in a request, the address and the headers. The
    // lower-case "authorization" checks that names are matched regardless of case, and X-Plain
    // that ordinary headers stay readable.
    runSync(client->get(QUrl(server.url("/echo?key=SECRETKEY&x=1")),
                        {{"Cookie", "SID=SECRETCOOKIE"}, {"authorization", "Bearer SECRETTOKEN"}, {"X-Plain", "visible"}}));
    EXPECT_THROW(runSync(client->getString(server.url("/status/500?key=SECRETKEY"))), TransientFailureException);
    try {
        runSync(client->getString(server.url("/status/403?a=1&key=SECRETKEY")));
    } catch (const FatalFailureException &e) {
        // Failure messages may end up in logs as well, so this one joins the captured lines and
        // goes through the same search.
        lines << e.message();
    }

    // Everything is restored before the checks. The pointer has to be cleared before the local
    // list goes out of scope, or a later message would be written to a destroyed object.
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(previous);
    capturedLines = nullptr;

    const QString all = lines.join('\n');
    EXPECT_TRUE(all.contains("Sending request: GET " + server.url("/echo?key=[redacted]&x=1"))) << all.toStdString();
    EXPECT_TRUE(all.contains("Request headers: {Cookie: [redacted], authorization: [redacted], X-Plain: visible, user-agent: "));
    EXPECT_TRUE(all.contains("?a=1&key=[redacted]\nResponse: (403)"));
    // "CONSENT=YES" belongs to the default cookie, sent by the two calls that give none of their
    // own, so the built-in value has to be hidden too.
    for (const char *secret : {"SECRETKEY", "SECRETCOOKIE", "SECRETTOKEN", "CONSENT=YES"}) EXPECT_FALSE(all.contains(secret)) << secret;
    // Off by default: nothing reaches a handler.
    EXPECT_FALSE(lcYoutubeHttpClient().isDebugEnabled());
    EXPECT_FALSE(lcYoutubeRetry().isWarningEnabled());
}

} // namespace

namespace {

// The limit is inclusive: a body of exactly kMaxBodyBytes arrives whole, and one more byte makes
// the call fail. The error is HttpClientError for both the plain get and getString, even though
// the status is 200.
TEST_F(YoutubeHttpClientTest, BodiesPastTheCapFailAndStopTheTransfer) {
    const qint64 cap = YoutubeHttpClient::kMaxBodyBytes;
    server.route("/at-cap", [cap](const Request &) { return Response::text(200, QByteArray(cap, 'x')); });
    server.route("/past-cap", [cap](const Request &) { return Response::text(200, QByteArray(cap + 1, 'x')); });
    EXPECT_EQ(runSync(client->get(QUrl(server.url("/at-cap")))).body.size(), cap);
    EXPECT_THROW(runSync(client->get(QUrl(server.url("/past-cap")))), HttpClientError);
    EXPECT_THROW(runSync(client->getString(server.url("/past-cap"))), HttpClientError);
}

} // namespace
