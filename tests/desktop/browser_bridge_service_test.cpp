// The browser bridge as the extension meets it: raw HTTP/1.1 over a real socket on 127.0.0.1.

#include "desktop/browser_bridge_service.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/loopback_peer.h"
#include "core/preferences.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/peer_programs.h"
#include "support/raw_http.h"
#include "support/virtual_time.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <unistd.h>

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::runSync;
using zorbel::test::waitUntil;

namespace {

// True where this process may run a client as the user nobody (through setpriv): as root, or as
// root of a user namespace that holds that user (tests/support/in_user_namespace.sh).
bool canRunAsNobody() {
    static const bool can = [] {
        if (::geteuid() != 0) return false;
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty()) return false;
        QProcess probe;
        probe.start(setpriv, {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                              QStringLiteral("true")});
        return probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
    }();
    return can;
}

} // namespace

// Ends a test that runs a client as another user where this process cannot: failed under CI
// (which runs as root), skipped otherwise.
#define ZORBEL_NEEDS_ANOTHER_USER()                                                                 \
    do {                                                                                            \
        if (!canRunAsNobody()) {                                                                    \
            if (::zorbel::test::missingPeersFail()) GTEST_FAIL() << "under CI: cannot run a client as another user"; \
            GTEST_SKIP() << "cannot run a client as another user (needs root, or setpriv in a user namespace with subordinate ids)"; \
        }                                                                                           \
    } while (false)

namespace {

const QByteArray kApproved = "abcdefghijklmnop1234";
const QByteArray kStranger = "zyxwvutsrqponmlk9876";

using Reply = zorbel::test::RawReply;

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        prefsPath = tmp.filePath(QStringLiteral("p.ini"));
        Preferences::setInstance(std::make_shared<FilePreferences>(prefsPath));
        Preferences::instance()->setString(QLatin1String(BrowserBridgeService::kPrefsKey),
                                           QStringLiteral("[\"%1\"]").arg(QString::fromLatin1(kApproved)));
        runSync(bridge.load());
        bridge.onApprovalRequested = [this](QString id, QString browser) { asked.append(id + u'|' + browser); };
        bridge.onDownload = [this](BrowserDownloadRequest request) { return answer(std::move(request)); };
        runSync(bridge.start());
        ASSERT_TRUE(bridge.port());
        port = *bridge.port();
    }

    void TearDown() override {
        runSync(bridge.stop());
        bridge.onDownload = nullptr;
        bridge.onApprovalRequested = nullptr;
        Preferences::setInstance(nullptr);
        Clock::reset();
    }

    QCoro::Task<BrowserHandoff> answer(BrowserDownloadRequest request) {
        received.push_back(request);
        co_return request.url.contains(QStringLiteral("held")) ? BrowserHandoff::held : BrowserHandoff::queued;
    }

    QByteArray host() const { return "127.0.0.1:" + QByteArray::number(port); }

    Reply exchange(const QByteArray &request, std::chrono::milliseconds limit = 10s) {
        return test::rawExchange(quint16(port), request, limit);
    }

    QByteArray request(const QByteArray &method, const QByteArray &target, const QByteArray &headers,
                       const QByteArray &body = {}) const {
        QByteArray r = method + ' ' + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + headers;
        if (!body.isEmpty() || method == "POST") r += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        return r + "\r\n" + body;
    }

    QByteArray download(const QByteArray &body, const QByteArray &id = kApproved) const {
        return request("POST", "/download", "Origin: chrome-extension://" + id + "\r\nX-Zorbel-Ext: 1\r\n", body);
    }

    QTemporaryDir tmp;
    QString prefsPath;
    BrowserBridgeService &bridge = BrowserBridgeService::instance();
    int port = 0;
    QStringList asked;
    std::vector<BrowserDownloadRequest> received;
};

} // namespace

TEST_F(BridgeTest, EveryRouteAnswersWithItsStatusHeadersAndBody) {
    const QByteArray fromExtension = "Origin: chrome-extension://" + kApproved + "\r\n";
    const QByteArray byHeader = "X-Zorbel-Ext-Id: " + kApproved + "\r\n";
    struct Case {
        const char *what;
        QByteArray request;
        QByteArray status;
        QByteArray body;
        bool cors;
    };
    const QByteArray pingBody = R"({"app":"zorbel","protocol":1,"approved":true})";
    const std::vector<Case> cases = {
        {"preflight from the extension", request("OPTIONS", "/download", fromExtension), "HTTP/1.1 204 No Content", "", true},
        {"preflight from a web page", request("OPTIONS", "/download", "Origin: https://evil.example\r\n"), "HTTP/1.1 403 Forbidden", "", false},
        {"no caller id at all", request("GET", "/ping", ""), "HTTP/1.1 403 Forbidden", "", false},
        {"an id of 15 characters", request("GET", "/ping", "X-Zorbel-Ext-Id: abcdefghijklmno\r\n"), "HTTP/1.1 403 Forbidden", "", false},
        {"an id with an underscore", request("GET", "/ping", "X-Zorbel-Ext-Id: abcdefghijklmno_\r\n"), "HTTP/1.1 403 Forbidden", "", false},
        {"ping", request("GET", "/ping", fromExtension), "HTTP/1.1 200 OK", pingBody, true},
        {"ping by header id", request("GET", "/ping", byHeader), "HTTP/1.1 200 OK", pingBody, true},
        {"ping with a query", request("GET", "/ping?t=1", fromExtension), "HTTP/1.1 200 OK", pingBody, true},
        {"POST to /ping", request("POST", "/ping", fromExtension), "HTTP/1.1 404 Not Found", "", true},
        {"GET of /download", request("GET", "/download", fromExtension), "HTTP/1.1 404 Not Found", "", true},
        {"download without X-Zorbel-Ext", request("POST", "/download", fromExtension, R"({"url":"https://a.example/f.zip"})"),
         "HTTP/1.1 403 Forbidden", R"({"ok":false,"reason":"bad_request"})", true},
        {"download from an unapproved id", download(R"({"url":"https://a.example/f.zip"})", kStranger),
         "HTTP/1.1 403 Forbidden", R"({"ok":false,"reason":"pending_approval"})", true},
        {"a JSON array", download("[]"), "HTTP/1.1 400 Bad Request", R"({"ok":false,"reason":"bad_request"})", true},
        {"an empty object", download("{}"), "HTTP/1.1 400 Bad Request", R"({"ok":false,"reason":"bad_request"})", true},
        {"an ftp link", download(R"({"url":"ftp://a.example/f"})"), "HTTP/1.1 400 Bad Request", R"({"ok":false,"reason":"bad_request"})", true},
        {"not JSON", download("url=x"), "HTTP/1.1 400 Bad Request", R"({"ok":false,"reason":"bad_request"})", true},
        {"a cookie with a line break", download(R"({"url":"https://a.example/f","cookie":"a=1\r\nX: y"})"),
         "HTTP/1.1 400 Bad Request", R"({"ok":false,"reason":"bad_request"})", true},
        {"a name with NUL", download(R"({"url":"https://a.example/f","filename":"a\u0000.txt"})"),
         "HTTP/1.1 400 Bad Request", R"({"ok":false,"reason":"bad_request"})", true},
        {"a URL that is a number", download(R"({"url":5})"), "HTTP/1.1 400 Bad Request", R"({"ok":false,"reason":"bad_request"})", true},
        {"a URL that is an object", download(R"({"url":{"href":"https://a.example/f"}})"), "HTTP/1.1 400 Bad Request",
         R"({"ok":false,"reason":"bad_request"})", true},
        {"a size that is a text", download(R"({"url":"https://a.example/f","size":"big"})"), "HTTP/1.1 400 Bad Request",
         R"({"ok":false,"reason":"bad_request"})", true},
        {"a size that is null", download(R"({"url":"https://a.example/f","size":null})"), "HTTP/1.1 400 Bad Request",
         R"({"ok":false,"reason":"bad_request"})", true},
        {"a file name that is a number", download(R"({"url":"https://a.example/f","filename":7})"), "HTTP/1.1 400 Bad Request",
         R"({"ok":false,"reason":"bad_request"})", true},
        {"a file name that is a list", download(R"({"url":"https://a.example/f","filename":["x"]})"), "HTTP/1.1 400 Bad Request",
         R"({"ok":false,"reason":"bad_request"})", true},
        {"a file name that is null", download(R"({"url":"https://a.example/f","filename":null})"), "HTTP/1.1 400 Bad Request",
         R"({"ok":false,"reason":"bad_request"})", true},
        {"a cookie that is an object", download(R"({"url":"https://a.example/f","cookie":{}})"), "HTTP/1.1 400 Bad Request",
         R"({"ok":false,"reason":"bad_request"})", true},
        {"a referrer that is a number", download(R"({"url":"https://a.example/f","referrer":1})"), "HTTP/1.1 400 Bad Request",
         R"({"ok":false,"reason":"bad_request"})", true},
        {"a user agent that is a bool", download(R"({"url":"https://a.example/f","userAgent":true})"), "HTTP/1.1 400 Bad Request",
         R"({"ok":false,"reason":"bad_request"})", true},
        {"a kind that is a list", download(R"({"url":"https://a.example/f","kind":[]})"), "HTTP/1.1 400 Bad Request",
         R"({"ok":false,"reason":"bad_request"})", true},
        {"a negative size", download(R"({"url":"https://a.example/f","size":-5})"), "HTTP/1.1 400 Bad Request",
         R"({"ok":false,"reason":"bad_request"})", true},
        {"a size of 2^70", download(R"({"url":"https://a.example/f","size":1180591620717411303424})"), "HTTP/1.1 400 Bad Request",
         R"({"ok":false,"reason":"bad_request"})", true},
        {"a size past 2^63 - 1", download(R"({"url":"https://a.example/f","size":9223372036854775808})"), "HTTP/1.1 400 Bad Request",
         R"({"ok":false,"reason":"bad_request"})", true},
        {"a size with a fraction", download(R"({"url":"https://a.example/f","size":1.5})"), "HTTP/1.1 400 Bad Request",
         R"({"ok":false,"reason":"bad_request"})", true},
        {"malformed UTF-8", download("{\"url\":\"https://a.example/\xff\"}"), "HTTP/1.1 500 Internal Server Error", "", true},
        {"queued", download(R"({"url":" https://a.example/f.zip ","filename":"C:\\dir\\a.mp4","cookie":" sid=1 ","referrer":"x","size":3})"),
         "HTTP/1.1 200 OK", R"({"ok":true,"queued":true,"handoff":"queued"})", true},
        {"held", download(R"({"url":"https://a.example/held"})"), "HTTP/1.1 200 OK", R"({"ok":true,"queued":false,"handoff":"held"})", true},
        {"every member of its kind, the size unknown", download(R"({"url":"https://a.example/held","referrer":"https://a.example/",)"
                                                             R"("userAgent":"UA","mime":"application/zip","kind":"file","size":-1})"),
         "HTTP/1.1 200 OK", R"({"ok":true,"queued":false,"handoff":"held"})", true},
        {"the largest size", download(R"({"url":"https://a.example/held","size":9223372036854775807})"), "HTTP/1.1 200 OK",
         R"({"ok":true,"queued":false,"handoff":"held"})", true},

        {"a foreign Host", "GET /ping HTTP/1.1\r\nHost: evil.example:" + QByteArray::number(port) + "\r\n" + fromExtension + "\r\n",
         "HTTP/1.1 403 Forbidden", "", false},
        {"no Host", "GET /ping HTTP/1.1\r\n" + fromExtension + "\r\n", "HTTP/1.1 403 Forbidden", "", false},
        {"localhost as Host", "GET /ping HTTP/1.1\r\nHost: localhost:" + QByteArray::number(port) + "\r\n" + fromExtension + "\r\n",
         "HTTP/1.1 200 OK", pingBody, true},
        {"a bare line feed", "GET /ping HTTP/1.1\nHost: " + host() + "\n\n", "", "", false},
    };
    test::LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = exchange(c.request);
        EXPECT_TRUE(reply.closed);
        if (c.status.isEmpty()) {
            EXPECT_FALSE(reply.raw.startsWith("HTTP/1.1 2")) << reply.raw.toStdString();
            continue;
        }
        EXPECT_EQ(reply.statusLine(), c.status) << reply.raw.toStdString();
        EXPECT_EQ(reply.body(), c.body);
        if (!c.body.isEmpty()) {
            EXPECT_TRUE(reply.hasHeader("Content-Type: application/json; charset=utf-8"));
        }
        EXPECT_EQ(reply.hasHeader("Access-Control-Allow-Methods: GET, POST, OPTIONS"), c.cors) << reply.raw.toStdString();
        if (c.cors) {
            EXPECT_TRUE(reply.hasHeader("Access-Control-Allow-Headers: Content-Type, X-Zorbel-Ext, X-Zorbel-Browser, X-Zorbel-Ext-Id"));
            EXPECT_TRUE(reply.hasHeader("Access-Control-Max-Age: 600"));
            EXPECT_TRUE(reply.hasHeader("Cache-Control: no-store"));
            const qsizetype at = c.request.indexOf("Origin: ");
            const QByteArray origin = at < 0 ? QByteArray() : c.request.mid(at + 8, c.request.indexOf("\r\n", at) - at - 8);
            if (origin.isEmpty()) EXPECT_FALSE(reply.raw.contains("Access-Control-Allow-Origin"));
            else EXPECT_TRUE(reply.hasHeader("Access-Control-Allow-Origin: " + origin));
        } else {
            EXPECT_FALSE(reply.raw.contains("Access-Control"));
        }
    }
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].url, QStringLiteral("https://a.example/f.zip"));
    EXPECT_EQ(received[0].filename, QStringLiteral("a.mp4"));
    EXPECT_EQ(received[0].cookie, QStringLiteral("sid=1"));
    // Only the malformed UTF-8 fails the request; the wrong types are the caller's fault (400).
    EXPECT_EQ(log.matching(QStringLiteral("Browser bridge request failed: ")).size(), 1);
    EXPECT_TRUE(log.matching(QStringLiteral("sid=1")).isEmpty()) << "no cookie value in the log";
}

TEST_F(BridgeTest, WithoutTheProvidersCallbackADownloadIsNotReady) {
    bridge.onDownload = nullptr;
    const Reply reply = exchange(download(R"({"url":"https://a.example/f.zip"})"));
    EXPECT_EQ(reply.statusLine(), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(reply.body(), R"({"ok":false,"reason":"not_ready"})");
}

TEST_F(BridgeTest, ANewExtensionIsAskedAboutOnceAndRemembered) {
    const QByteArray ping = request("GET", "/ping", "Origin: moz-extension://" + kStranger + "/bg\r\nX-Zorbel-Browser: Firefox\r\n");
    EXPECT_EQ(exchange(ping).body(), R"({"app":"zorbel","protocol":1,"approved":false})");
    EXPECT_EQ(exchange(ping).body(), R"({"app":"zorbel","protocol":1,"approved":false})");
    EXPECT_EQ(exchange(download(R"({"url":"https://a.example/f"})", kStranger)).body(), R"({"ok":false,"reason":"pending_approval"})");
    EXPECT_EQ(asked, QStringList{QString::fromLatin1(kStranger) + QStringLiteral("|Firefox")});
    ASSERT_TRUE(bridge.lastContact());
    EXPECT_EQ(bridge.lastContact()->browser, QStringLiteral("Firefox"));
    EXPECT_TRUE(bridge.extensionConnected());

    bridge.approve(QString::fromLatin1(kStranger));
    EXPECT_EQ(exchange(ping).body(), R"({"app":"zorbel","protocol":1,"approved":true})");
    EXPECT_EQ(exchange(download(R"({"url":"https://a.example/f"})", kStranger)).statusLine(), "HTTP/1.1 200 OK");

    // The approval survives a restart.
    Preferences::setInstance(std::make_shared<FilePreferences>(prefsPath));
    runSync(bridge.load());
    EXPECT_EQ(bridge.approvedExtensions(), (QStringList{QString::fromLatin1(kApproved), QString::fromLatin1(kStranger)}));

    // Revoked, it is asked about again on its next contact; a dismissed one too.
    bridge.revoke(QString::fromLatin1(kStranger));
    exchange(ping);
    EXPECT_EQ(asked.size(), 2);
    bridge.dismissPending(QString::fromLatin1(kStranger));
    exchange(request("GET", "/ping", "X-Zorbel-Ext-Id: " + kStranger + "\r\n"));
    EXPECT_EQ(asked.last(), QString::fromLatin1(kStranger) + QStringLiteral("|Browser"));

    Clock::advance(180s);
    EXPECT_FALSE(bridge.extensionConnected());
}

TEST_F(BridgeTest, OversizedAndSlowRequestsAreRefusedWhileANormalOneIsServed) {
    const QByteArray ping = request("GET", "/ping", "X-Zorbel-Ext-Id: " + kApproved + "\r\n");

    const Reply bigHeader = exchange(request("GET", "/ping", "X-Pad: " + QByteArray(17 * 1024, 'a') + "\r\n"));
    EXPECT_EQ(bigHeader.statusLine(), "HTTP/1.1 431 Request Header Fields Too Large");

    // Only the first 64 KiB of a body are read: a longer JSON text is cut and unusable.
    const QByteArray bigBody = R"({"url":"https://a.example/f","pad":")" + QByteArray(65 * 1024, 'a') + "\"}";
    EXPECT_EQ(exchange(download(bigBody)).statusLine(), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(received.empty());

    {
        // Five seconds on the clock for the whole request (the test's clock: it moves on once the
        // bridge has nothing left to do but wait).
        test::VirtualTime time;
        const Reply slowHead = exchange("GET /ping HTTP/1.1\r\nHost: " + host() + "\r\n");
        EXPECT_EQ(slowHead.statusLine(), "HTTP/1.1 408 Request Timeout");
        const QByteArray endless = "POST /download HTTP/1.1\r\nHost: " + host() + "\r\nX-Zorbel-Ext-Id: " + kApproved +
                                   "\r\nX-Zorbel-Ext: 1\r\nContent-Length: 9999\r\n\r\n{\"url\":";
        EXPECT_EQ(exchange(endless).body(), R"({"ok":false,"reason":"bad_request"})") << "a body that never ends counts as empty";
    }

    // A crowd of idle connections: the oldest make room, and a real request is still answered.
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    for (int i = 0; i < 3 * BrowserBridgeService::kMaxConnections; ++i) {
        crowd.push_back(std::make_unique<QTcpSocket>());
        crowd.back()->connectToHost(QHostAddress::LocalHost, quint16(port));
        crowd.back()->write("GET /ping HTTP/1.1\r\n");
    }
    EXPECT_TRUE(waitUntil([&] {
        int closed = 0;
        for (const auto &s : crowd) closed += s->state() == QAbstractSocket::UnconnectedState;
        return closed >= 2 * BrowserBridgeService::kMaxConnections;
    }));
    EXPECT_EQ(exchange(ping).statusLine(), "HTTP/1.1 200 OK");
}

// An honest client that is late: its connection is up before a flood of our own user's slow request
// heads, and its head comes only after the bridge has taken the flood in. Below the cap of open
// connections it is served. Past the cap, the oldest connection whose head has not arrived makes
// room for each new one, and the late client is the oldest: it is closed unanswered, and its next
// try is answered (the flood's oldest make room for it).
TEST_F(BridgeTest, AnHonestClientWhoseHeadComesAfterAFloodIsServedUntilTheCapPushesItOut) {
    // Time stands still: no request runs out of its five seconds however slow the machine is.
    test::VirtualTime time(test::VirtualTime::Manual);
    struct Case {
        int floods;
        bool served;
    };
    const int cap = BrowserBridgeService::kMaxConnections;
    for (const Case c : {Case{cap / 4, true}, Case{3 * cap, false}}) {
        SCOPED_TRACE(c.floods);
        // A bridge with no connection of the case before.
        runSync(bridge.stop());
        runSync(bridge.start());
        ASSERT_TRUE(bridge.port());
        port = *bridge.port();
        const QByteArray ping = request("GET", "/ping", "X-Zorbel-Ext-Id: " + kApproved + "\r\n");
        test::LateClient late{quint16(port)};
        ASSERT_TRUE(late.connected());
        std::vector<std::unique_ptr<QTcpSocket>> flood;
        for (int i = 0; i < c.floods; ++i) {
            flood.push_back(std::make_unique<QTcpSocket>());
            flood.back()->connectToHost(QHostAddress::LocalHost, quint16(port));
            flood.back()->write("GET /ping HTTP/1.1\r\n");
        }
        const auto count = [&](QAbstractSocket::SocketState state) {
            int n = 0;
            for (const auto &s : flood) n += s->state() == state;
            return n;
        };
        ASSERT_TRUE(waitUntil([&] { return count(QAbstractSocket::ConnectedState) + count(QAbstractSocket::UnconnectedState) == c.floods; }));
        // A ping after the flood: once it is answered, the bridge has taken in every connection
        // before it (they are taken in the order they came).
        ASSERT_EQ(exchange(ping).statusLine(), "HTTP/1.1 200 OK");
        EXPECT_EQ(count(QAbstractSocket::UnconnectedState), c.served ? 0 : c.floods - cap + 1)
            << "past the cap, the oldest heads that had not arrived made room";
        const Reply reply = late.send(ping);
        if (c.served) {
            EXPECT_EQ(reply.statusLine(), "HTTP/1.1 200 OK") << reply.raw.toStdString();
        } else {
            EXPECT_TRUE(reply.raw.isEmpty()) << reply.raw.toStdString();
            EXPECT_TRUE(reply.closed);
            EXPECT_EQ(exchange(ping).statusLine(), "HTTP/1.1 200 OK") << "its next try";
        }
    }
}

TEST_F(BridgeTest, AnotherUsersConnectionIsRefused) {
    ZORBEL_NEEDS_PEER_PROGRAMS(QStringLiteral("setpriv"), QStringLiteral("curl"));
    ZORBEL_NEEDS_ANOTHER_USER();
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    auto run = [&](bool asNobody) {
        QProcess process;
        QStringList args = {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                            QStringLiteral("%{http_code}"), QStringLiteral("-H"),
                            QStringLiteral("X-Zorbel-Ext-Id: ") + QString::fromLatin1(kApproved),
                            QStringLiteral("http://127.0.0.1:%1/ping").arg(port)};
        if (asNobody) {
            args.prepend(curl);
            args = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")} + args;
            process.start(setpriv, args);
        } else {
            process.start(curl, args);
        }
        // The server lives on this event loop: wait without blocking it.
        EXPECT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, 20s));
        return process.readAllStandardOutput();
    };
    test::LogCapture log;
    EXPECT_EQ(run(false), "200");
    EXPECT_EQ(run(true), "000");
    EXPECT_EQ(log.matching(QStringLiteral("Browser bridge: a connection of another user refused")).size(), 1);
}

TEST_F(BridgeTest, StopDropsOpenConnectionsAndStartTakesAPortAgain) {
    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, quint16(port));
    ASSERT_TRUE(waitUntil([&] { return idle.state() == QAbstractSocket::ConnectedState; }));
    exchange(request("GET", "/ping", "X-Zorbel-Ext-Id: " + kStranger + "\r\n"));
    EXPECT_EQ(bridge.pendingExtensions(), QStringList{QString::fromLatin1(kStranger)});
    runSync(bridge.stop());
    EXPECT_FALSE(bridge.port());
    EXPECT_TRUE(bridge.pendingExtensions().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return idle.state() == QAbstractSocket::UnconnectedState; }));
    runSync(bridge.start());
    runSync(bridge.start());
    ASSERT_TRUE(bridge.port());
    port = *bridge.port();
    EXPECT_EQ(exchange(request("GET", "/ping", "X-Zorbel-Ext-Id: " + kApproved + "\r\n")).statusLine(), "HTTP/1.1 200 OK");
}

TEST(BridgePorts, AllPortsTakenLeavesTheBridgeOffline) {
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost));
    bridge::setPortsForTesting(QList<int>{int(holder.serverPort())});
    test::LogCapture log;
    BrowserBridgeService &bridge = BrowserBridgeService::instance();
    runSync(bridge.start());
    EXPECT_FALSE(bridge.port());
    EXPECT_TRUE(log.contains(QStringLiteral("Browser bridge: no free port in %1").arg(holder.serverPort())));
    bridge::setPortsForTesting(QList<int>{0});
}

// The program's copies under test get ports of their own through ZORBEL_BRIDGE_PORTS: the bridge
// listens there and nowhere else, and a value it cannot read is said in the log.
TEST(BridgePorts, TheVariableNamesThePortsTheBridgeTries) {
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost));
    const int taken = holder.serverPort();
    bridge::setPortsForTesting({});
    BrowserBridgeService &bridge = BrowserBridgeService::instance();
    {
        // The one port named is taken: the bridge stays off rather than falling back on another.
        qputenv(bridge::kPortsVariable, QByteArray::number(taken));
        test::LogCapture log;
        runSync(bridge.start());
        EXPECT_FALSE(bridge.port());
        EXPECT_TRUE(log.contains(QStringLiteral("Browser bridge: no free port in %1").arg(taken))) << log.lines().join(u'\n').toStdString();
    }
    {
        // Free again: the bridge takes it.
        holder.close();
        runSync(bridge.start());
        EXPECT_EQ(bridge.port(), taken);
        runSync(bridge.stop());
    }
    {
        qputenv(bridge::kPortsVariable, "0");
        runSync(bridge.start());
        ASSERT_TRUE(bridge.port());
        EXPECT_NE(*bridge.port(), taken);
        EXPECT_FALSE(bridge::defaultPorts().contains(*bridge.port()));
        runSync(bridge.stop());
    }
    {
        QTcpServer first;
        ASSERT_TRUE(first.listen(QHostAddress::LocalHost));
        qputenv(bridge::kPortsVariable, "x1");
        test::LogCapture log;
        EXPECT_EQ(bridge::ports(), bridge::defaultPorts());
        bridge::setPortsForTesting(QList<int>{int(first.serverPort())});
        runSync(bridge.start());
        EXPECT_TRUE(log.contains(QStringLiteral("Browser bridge: ZORBEL_BRIDGE_PORTS is not a port, a range of at most 64 ports or 0; it is ignored")))
            << log.lines().join(u'\n').toStdString();
    }
    qunsetenv(bridge::kPortsVariable);
    bridge::setPortsForTesting(QList<int>{0});
}

TEST(LoopbackPeer, TheOwnerOfTheClientsSocketIsAskedOfTheKernel) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(waitUntil([&] { return server.hasPendingConnections(); }));
    QTcpSocket *accepted = server.nextPendingConnection();
    EXPECT_EQ(loopbackPeerOwner(accepted->localAddress(), accepted->localPort(), accepted->peerAddress(), accepted->peerPort()),
              ::geteuid());
    EXPECT_EQ(loopbackPeerOwner(int(accepted->socketDescriptor())), ::geteuid());
    // The server's own side is not the client's: nothing is listed with those ends swapped back.
    EXPECT_EQ(loopbackPeerOwner(accepted->peerAddress(), accepted->peerPort(), accepted->localAddress(), quint16(accepted->localPort() + 1)),
              std::nullopt);

    if (!canRunAsNobody()) {
        if (test::missingPeersFail()) ADD_FAILURE() << "under CI, a client can run as another user";
        return;
    }
    // A client of another user (nobody), holding its connection open until it is told to go.
    QProcess other;
    other.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"), QStringLiteral("bash"),
                 QStringLiteral("-c"), QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1 && read -r _").arg(server.serverPort())});
    ASSERT_TRUE(waitUntil([&] { return server.hasPendingConnections() || other.state() == QProcess::NotRunning; }));
    QTcpSocket *theirs = server.nextPendingConnection();
    ASSERT_TRUE(theirs) << other.readAllStandardError().toStdString();
    EXPECT_EQ(loopbackPeerOwner(int(theirs->socketDescriptor())), uid_t(65534));
    other.closeWriteChannel();
    EXPECT_TRUE(waitUntil([&] { return other.state() == QProcess::NotRunning; }));
}

namespace {

// A flood from a program of its own: it prints "connected <n>" when its loop is over.
struct Flood {
    const char *what;
    bool asNobody;
    QString script; // %1 is the port
};

} // namespace

TEST_F(BridgeTest, FloodsOfConnectionsLeaveEveryHonestPingAnswered) {
    const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (bash.isEmpty()) GTEST_SKIP() << "bash missing";
    const QByteArray ping = request("GET", "/ping", "X-Zorbel-Ext-Id: " + kApproved + "\r\n");
    const std::vector<Flood> floods = {
        // Another user connects and hangs up, 1000 times: each is refused at accept.
        {"another user's connections", true,
         QStringLiteral("n=0; for i in $(seq 1000); do exec 3<>/dev/tcp/127.0.0.1/%1 && n=$((n+1)); exec 3>&-; done; "
                        "echo connected $n")},
        // Our own user opens 200 connections that never finish their request head, and keeps them.
        {"slow request heads of our own user", false,
         QStringLiteral("trap '' PIPE; n=0; for i in $(seq 200); do exec {fd}<>/dev/tcp/127.0.0.1/%1 && n=$((n+1)) && "
                        "printf 'GET /ping HTTP/1.1\\r\\nHost: 127.0.0.1:%1\\r\\n' >&$fd 2>/dev/null; done; echo connected $n; "
                        "read -r _")},
    };
    for (const Flood &flood : floods) {
        SCOPED_TRACE(flood.what);
        if (flood.asNobody && !canRunAsNobody()) {
            if (test::missingPeersFail()) ADD_FAILURE() << "under CI, a client can run as another user: " << flood.what;
            std::cout << "skipped (cannot run a client as another user): " << flood.what << "\n";
            continue;
        }
        test::LogCapture log;
        QProcess flooder;
        const QString script = flood.script.arg(port);
        if (flood.asNobody)
            flooder.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                      QStringLiteral("--clear-groups"), bash, QStringLiteral("-c"), script});
        else
            flooder.start(bash, {QStringLiteral("-c"), script});
        ASSERT_TRUE(flooder.waitForStarted());

        // Honest pings one after the other while the flood runs, and a few after its loop.
        QByteArray said;
        int after = 0;
        int pings = 0;
        qint64 slowest = 0;
        while (after < 3) {
            QElapsedTimer timer;
            timer.start();
            const Reply reply = exchange(ping);
            slowest = std::max(slowest, timer.elapsed());
            ++pings;
            EXPECT_EQ(reply.statusLine(), "HTTP/1.1 200 OK") << "ping " << pings << ": " << reply.raw.toStdString();
            said += flooder.readAllStandardOutput();
            if (said.contains("connected") || flooder.state() == QProcess::NotRunning) ++after;
        }
        std::cout << "Measured: " << flood.what << ": " << pings << " honest pings, the slowest answered in " << slowest
                  << " ms\n";
        ASSERT_TRUE(said.contains("connected ")) << said.toStdString() << flooder.readAllStandardError().toStdString();
        if (flood.asNobody) {
            // Every attempt reached us and was refused (the quickest see the reset already in
            // their connect), and counted (the log holds their count, not a line each).
            const auto refused = [this] { return bridge.refusedConnections(); };
            EXPECT_TRUE(waitUntil([&] { return refused() >= 1000; }));
            EXPECT_EQ(refused(), 1000u) << "every one of them, and no other";
        }
        flooder.closeWriteChannel();
        EXPECT_TRUE(waitUntil([&] { return flooder.state() == QProcess::NotRunning; }));
    }
}

namespace {

// What the log says of refused connections: how many lines, and how many refusals they count.
struct RefusalLines {
    qsizetype lines = 0;
    quint64 counted = 0;
};

RefusalLines refusalLines(const test::LogCapture &log) {
    static const QRegularExpression many(QStringLiteral(R"(^Browser bridge: (\d+) connections of other users refused\z)"));
    RefusalLines out;
    for (const QString &line : log.lines()) {
        if (line == QStringLiteral("Browser bridge: a connection of another user refused")) {
            ++out.lines;
            out.counted += 1;
        } else if (const auto match = many.match(line); match.hasMatch()) {
            ++out.lines;
            out.counted += match.captured(1).toULongLong();
        }
    }
    return out;
}

} // namespace

// Another local user connecting in a loop makes us refuse as fast as it connects: each refusal is
// counted, and the log gets one line with the count at most once a minute (on the clock, which in the
// second round is the test's own and jumps whenever the bridge is idle), the last of them when the
// minute after the flood is over.
TEST_F(BridgeTest, RefusalsOfAnotherUserAreCountedAndLoggedAtMostOnceAMinute) {
    const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    ZORBEL_NEEDS_PEER_PROGRAMS(QStringLiteral("bash"), QStringLiteral("setpriv"));
    ZORBEL_NEEDS_ANOTHER_USER();
    // `count` connections of the user nobody, one after the other, each closed at once.
    const auto flood = [&](int count) {
        QProcess flooder;
        const QString script = QStringLiteral("n=0; for i in $(seq %1); do exec 3<>/dev/tcp/127.0.0.1/%2 && n=$((n+1)); "
                                              "exec 3>&-; done; echo connected $n")
                                   .arg(count)
                                   .arg(port);
        flooder.start(setpriv, {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                QStringLiteral("--clear-groups"), bash, QStringLiteral("-c"), script});
        EXPECT_TRUE(flooder.waitForStarted());
        EXPECT_TRUE(waitUntil([&] { return flooder.state() == QProcess::NotRunning; }, 120s));
        // Every attempt reaches us and is refused; the quickest see the reset already in their connect,
        // so the loop's own count may be lower.
        EXPECT_TRUE(flooder.readAllStandardOutput().startsWith("connected ")) << flooder.readAllStandardError().toStdString();
    };
    const qint64 interval = BrowserBridgeService::kRefusalLogInterval.count();
    test::LogCapture log;

    // At the clock's own pace: the first refusal is logged at once, the next 299 are held back.
    qint64 began = Clock::monotonicMs();
    flood(300);
    ASSERT_TRUE(waitUntil([&] { return bridge.refusedConnections() >= 300; })) << bridge.refusedConnections();
    EXPECT_EQ(bridge.refusedConnections(), 300u);
    RefusalLines seen = refusalLines(log);
    EXPECT_GE(seen.lines, 1);
    EXPECT_LE(seen.lines, 1 + (Clock::monotonicMs() - began) / interval) << log.lines().join(u'\n').toStdString();
    // A minute later the next refusal brings the count of those held back, in one line.
    Clock::advance(std::chrono::milliseconds(interval));
    flood(1);
    ASSERT_TRUE(waitUntil([&] { return refusalLines(log).counted == 301; })) << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(refusalLines(log).lines, seen.lines + 1);

    // A minute passes every 100 ms: the lines stay within one a minute, and the last one comes when
    // the minute after the flood is over, with no refusal after it.
    log.clear();
    // The test's clock from here on: it moves to the next timer whenever the bridge is idle, so a
    // minute passes many times over during the flood, however fast the machine.
    test::VirtualTime time;
    began = Clock::monotonicMs();
    flood(1000);
    ASSERT_TRUE(waitUntil([&] { return bridge.refusedConnections() >= 1301; })) << bridge.refusedConnections();
    EXPECT_EQ(bridge.refusedConnections(), 1301u);
    EXPECT_TRUE(waitUntil([&] { return refusalLines(log).counted == 1000; }))
        << "counted in the log: " << refusalLines(log).counted;
    seen = refusalLines(log);
    EXPECT_LE(seen.lines, 2 + (Clock::monotonicMs() - began) / interval) << "lines: " << seen.lines;
}
