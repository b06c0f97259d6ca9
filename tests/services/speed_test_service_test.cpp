#include "services/speed_test_service.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "core/clock.h"
#include "core/http_client.h"
#include "l10n/strings.h"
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

constexpr qint64 kMiB = 1024 * 1024;

QByteArray bytes(qint64 n) { return QByteArray(n, 'z'); }

// The message of the AppError the task fails with; empty when it fails otherwise or succeeds.
QString appErrorOf(QCoro::Task<QString> task) {
    try {
        runSync(std::move(task));
    } catch (const AppError &e) {
        return e.message();
    } catch (...) {
    }
    return {};
}

// A link that does not run dry: a head that announces more than any test reads, then the body at a
// steady rate (a slice every 50 ms) for as long as the client takes it.
class EndlessServer : public QObject {
public:
    explicit EndlessServer(qint64 bytesPerSecond) : _slice(QByteArray(int(bytesPerSecond / 20), 'z')) {
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n") || socket->property("answered").toBool()) return;
                    socket->setProperty("answered", true);
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1099511627776\r\n\r\n");
                    auto *tick = new QTimer(socket);
                    connect(tick, &QTimer::timeout, socket, [this, socket] {
                        if (socket->bytesToWrite() < _slice.size()) socket->write(_slice);
                    });
                    tick->start(50);
                });
            }
        });
        _server.listen(QHostAddress::LocalHost);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/endless").arg(_server.serverPort()); }

private:
    QTcpServer _server;
    QByteArray _slice;
};

// A server that follows a script on the test's clock: after each step's wait it writes the step's
// bytes (the head is written as bytes too), and closes the connection after the last step or at a
// step that says so. What a real server does to its bytes (a stall, a burst split into reads, chunks,
// a drop midway) is written as it would go on the wire.
class ScriptedServer : public QObject {
public:
    struct Step {
        qint64 waitMs;
        QByteArray bytes;
        bool close = false;
    };
    explicit ScriptedServer(QList<Step> steps) : _steps(std::move(steps)) {
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n") || socket->property("answered").toBool()) return;
                    socket->setProperty("answered", true);
                    ++_requests;
                    play(socket, 0);
                });
            }
        });
        _server.listen(QHostAddress::LocalHost);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/t").arg(_server.serverPort()); }
    int requests() const { return _requests; }

    // A head with a length, then the body in `reads` writes of equal size, `gapMs` apart, the first
    // after `stallMs`.
    static QList<Step> burst(int status, qint64 headWaitMs, qint64 stallMs, qint64 size, int reads, qint64 gapMs) {
        QList<Step> steps{{headWaitMs, "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n"}};
        for (int i = 0; i < reads; ++i) {
            const qint64 n = size / reads + (i + 1 == reads ? size % reads : 0);
            steps.append({i == 0 ? stallMs : gapMs, QByteArray(n, 'z')});
        }
        return steps;
    }

private:
    void play(QTcpSocket *socket, int at) {
        if (at >= _steps.size()) {
            socket->disconnectFromHost();
            return;
        }
        auto hold = std::make_shared<Clock::IdleHold>(true); // this server waits on the clock
        singleShot(std::chrono::milliseconds(_steps[at].waitMs), socket, [this, socket, at, hold]() mutable {
            hold.reset();
            socket->write(_steps[at].bytes);
            if (_steps[at].close) {
                socket->disconnectFromHost();
                return;
            }
            play(socket, at + 1);
        });
    }

    QTcpServer _server;
    QList<Step> _steps;
    int _requests = 0;
};

class SpeedTest : public ::testing::Test {
protected:
    void TearDown() override { Clock::reset(); }
};

} // namespace

TEST_F(SpeedTest, RateTextUsesUnitsOf1024AndStrictComparisons) {
    struct Case {
        qint64 bytes;
        qint64 elapsedMs;
        int arrivals;
        const char *text;
    } cases[] = {
        {102400, 1000, 20, "100 KB/s"},
        {1048576, 1000, 20, "1024 KB/s"},            // exactly 2^20 is not above it
        {1048577 * 2, 2000, 40, "1.0 MB/s"},
        {3221225472LL, 1000, 9000, "3.00 GB/s"},
        {1073741824, 1000, 9000, "1024.0 MB/s"},     // exactly 2^30 is not above it
        {1024 * 1000, 1000000, 900, "1024 B/s"},     // exactly 1024 stays in bytes
        {15 * kMiB, 2000, 240, "7.5 MB/s"},
        {32768, 500, 3, "64 KB/s"},                  // the smallest measurement that counts
        {1610612736LL, 1000, 9000, "1.50 GB/s"},
        {2359296, 1000, 36, "2.3 MB/s"},             // 2.25 MiB/s: the half goes up
        {1536000, 1000000, 900, "2 KB/s"},           // 1.5 KiB/s: the half goes up
        {1000000, 2000000, 900, "500 B/s"},
        // 10 MiB or more within half a second, even at one moment: a fast link, rated as it came.
        {10 * kMiB, 400, 1, "25.0 MB/s"},
        {200 * 1000 * 1000, 450, 3000, "423.9 MB/s"},
        {20 * kMiB, 0, 2, "19.53 GB/s"},             // under a millisecond counts as one
    };
    for (const Case &c : cases) {
        SpeedTestService::Measurement m;
        m.bytes = c.bytes;
        m.elapsedMs = c.elapsedMs;
        m.arrivals = c.arrivals;
        m.spreadMs = c.elapsedMs; // reads over the whole time
        EXPECT_EQ(SpeedTestService::evaluate(m), QString::fromLatin1(c.text)) << c.bytes << " B in " << c.elapsedMs << " ms";
    }
}

TEST_F(SpeedTest, TooLittleTooSoonOrAllAtOnceIsInsufficient) {
    const struct {
        qint64 bytes;
        qint64 elapsedMs;
        int arrivals;
        qint64 spreadMs = -1;     // -1: over the whole time
    } cases[] = {
        {20000, 5000, 100},       // a small body, however slowly it came
        {32767, 1000, 100},
        {32767, 10, 3},
        {0, 0, 0},
        {5 * kMiB, 400, 80},      // below 10 MiB in under half a second
        {kMiB, 499, 16},
        {10 * kMiB - 1, 499, 160},
        {40000, 2010, 1},         // a wait, then the whole body at once
        {kMiB, 3000, 2},
        {40000, 2003, 4, 3},      // a wait, then the body as a burst of reads
        {kMiB, 3000, 40, 499},
        {10 * kMiB - 1, 5000, 1000, 0},
    };
    for (const auto &c : cases) {
        SpeedTestService::Measurement m;
        m.bytes = c.bytes;
        m.elapsedMs = c.elapsedMs;
        m.arrivals = c.arrivals;
        m.spreadMs = c.spreadMs < 0 ? c.elapsedMs : c.spreadMs;
        try {
            SpeedTestService::evaluate(m);
            ADD_FAILURE() << c.bytes << " B in " << c.elapsedMs << " ms and " << c.arrivals << " arrivals gave a rate";
        } catch (const AppError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Insufficient data for test"));
        }
    }
}

// Servers that take their time on the test's own clock: what the test says is the same on any
// machine, however fast or busy.
TEST_F(SpeedTest, OnlyWhatTookItsTimeOrBroughtTenMiBIsRatedTimedFromTheRequest) {
    const struct {
        const char *name;
        int status;
        qint64 size;
        int headDelayMs;     // the server holds its answer back this long
        qint64 bytesPerSecond; // 0: the body at once
        const char *text;    // the rate, or "" for "Insufficient data for test"
    } cases[] = {
        // A wait, then head and a small body at once: the rate would be the server's wait.
        {"a wait, then 40,000 B at once", 200, 40000, 2000, 0, ""},
        {"a wait, then 1 MiB at once", 200, kMiB, 2000, 0, ""},
        // Below 10 MiB in under half a second tells too little (256 KiB every 50 ms).
        {"2 MiB in 0.4 s", 200, 2 * kMiB, 0, 5 * kMiB, ""},
        // What takes its time is rated, whatever the status.
        {"2 MiB over two seconds", 200, 2 * kMiB, 0, kMiB, "B/s"},
        {"100 KiB over a second", 404, 100 * 1024, 0, 100 * 1024, "KB/s"},
        // A fast link with a 20 MB file: all of it at once is rated.
        {"20 MB on a fast link", 200, 20 * 1000 * 1000, 0, 0, "B/s"},
        // ... over the time since the request: the first 10 MiB over the two seconds the server
        // waited, not over the moment after its head.
        {"20 MB after two seconds", 200, 20 * 1000 * 1000, 2000, 0, "5.0 MB/s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::VirtualTime time;
        TestHttpServer server;
        server.route("/t", [c](const Request &) {
            Response r = Response::text(c.status, bytes(c.size), "application/octet-stream");
            r.headerDelayMs = c.headDelayMs;
            r.bytesPerSecond = c.bytesPerSecond;
            return r;
        });
        QString text;
        QString refusal;
        try {
            text = runSync(SpeedTestService::test(server.url("/t")), 120s);
        } catch (const AppError &e) {
            refusal = e.message();
        }
        if (*c.text) {
            EXPECT_TRUE(text.endsWith(QString::fromLatin1(c.text))) << text.toStdString() << refusal.toStdString();
        } else {
            EXPECT_EQ(refusal, QStringLiteral("Insufficient data for test")) << text.toStdString();
        }
        EXPECT_EQ(server.requestsFor("/t").size(), 1);
    }
}

TEST_F(SpeedTest, AnEmptyUrlFailsAtOnceWithoutARequest) {
    EXPECT_EQ(appErrorOf(SpeedTestService::test(QString())), QStringLiteral("Enter a speed test URL first"));
}

TEST_F(SpeedTest, ASmallBodyIsInsufficientHoweverSlowlyItArrives) {
    TestHttpServer server;
    server.route("/small", [](const Request &) {
        Response r;
        r.body = bytes(20000);
        r.bytesPerSecond = 20000; // about a second
        return r;
    });
    EXPECT_EQ(appErrorOf(SpeedTestService::test(server.url("/small"))), QStringLiteral("Insufficient data for test"));
    EXPECT_EQ(server.requestsFor("/small").size(), 1);
}

TEST_F(SpeedTest, TheStatusIsNotLookedAtAndNoHeadersAreAdded) {
    TestHttpServer server;
    server.route("/missing", [](const Request &) {
        Response r = Response::text(404, bytes(100 * 1024));
        return r;
    });
    const auto m = runSync(SpeedTestService::measure(server.url("/missing")));
    EXPECT_EQ(m.bytes, 100 * 1024);
    ASSERT_EQ(server.requestsFor("/missing").size(), 1);
    const Request req = server.requestsFor("/missing").first();
    EXPECT_EQ(req.method, QByteArray("GET"));
    EXPECT_FALSE(req.hasHeader("Cookie"));
    EXPECT_FALSE(req.hasHeader("Range"));
}

TEST_F(SpeedTest, RedirectsAreFollowed) {
    TestHttpServer server;
    server.route("/old", [&server](const Request &) { return Response::text(302, "").header("Location", server.url("/new").toUtf8()); });
    server.route("/new", [](const Request &) { return Response::text(200, bytes(64 * 1024)); });
    const auto m = runSync(SpeedTestService::measure(server.url("/old")));
    EXPECT_EQ(m.bytes, 64 * 1024);
    EXPECT_EQ(server.requestsFor("/new").size(), 1);
}

TEST_F(SpeedTest, ReadingStopsAfterTenMiBOfALargerBody) {
    // 50 MiB at 5 MiB/s: the whole body would take ten seconds; the test stops after two.
    TestHttpServer server;
    server.route("/big", [](const Request &) {
        Response r;
        r.body = bytes(50 * kMiB);
        r.bytesPerSecond = 5 * kMiB;
        return r;
    });
    const auto m = runSync(SpeedTestService::measure(server.url("/big")));
    EXPECT_GE(m.bytes, SpeedTestService::kEnoughBytes);
    EXPECT_LT(m.bytes, SpeedTestService::kEnoughBytes + 64 * 1024) << "at most one piece past 10 MiB";
    EXPECT_GE(m.elapsedMs, SpeedTestService::kMinElapsedMs);
    // The rest of the response is abandoned: the server is not made to send the other 40 MiB.
    test::spin(300ms);
    EXPECT_LT(server.bodyBytesSent(), 20 * kMiB);
    EXPECT_EQ(SpeedTestService::evaluate(m).right(4), QStringLiteral("MB/s"));
}

TEST_F(SpeedTest, AResponseHeadLaterThan30SecondsIsATimeOut) {
    test::VirtualTime time;
    TestHttpServer server;
    server.route("/never", [](const Request &) {
        Response r;
        r.never = true;
        return r;
    });
    EXPECT_THROW(runSync(SpeedTestService::test(server.url("/never")), 10s), TimeoutError);
}

TEST_F(SpeedTest, ConnectionAndUrlFailuresPassThrough) {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    EXPECT_THROW(runSync(SpeedTestService::test(QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort))), HttpClientError);
    EXPECT_THROW(runSync(SpeedTestService::test(QStringLiteral("ftp://127.0.0.1/file"))), HttpClientError);
}

TEST_F(SpeedTest, AFastLinkIsReadPastTenMiBUntilHalfASecondHasPassed) {
    // 40 MiB/s: 10 MiB are in after a quarter of a second, which alone would be too short a time.
    EndlessServer server(40 * kMiB);
    const auto m = runSync(SpeedTestService::measure(server.url()));
    EXPECT_GE(m.bytes, SpeedTestService::kEnoughBytes);
    EXPECT_GE(m.elapsedMs, SpeedTestService::kMinElapsedMs);
    EXPECT_FALSE(m.capped);
    EXPECT_TRUE(SpeedTestService::evaluate(m).endsWith(QStringLiteral(" MB/s"))) << m.bytes << " B in " << m.elapsedMs << " ms";
}

TEST_F(SpeedTest, PastTenMiBTheReadingGoesOnToTheBodysEndOrTheCap) {
    // The test's clock stands still: half a second never passes, so only the body's end or the cap
    // stops the reading.
    test::VirtualTime time(test::VirtualTime::Manual);
    TestHttpServer server;
    server.route("/file", [](const Request &) { return Response::text(200, bytes(24 * kMiB), "application/octet-stream"); });
    const struct {
        const char *name;
        qint64 cap;
        qint64 least, most;
        bool rated;
    } cases[] = {
        // The whole body, in less than half a second: a rate all the same.
        {"the body ends", SpeedTestService::kCapBytes, 24 * kMiB, 24 * kMiB, false},
        // The cap, whatever the time: a rate.
        {"the cap is reached", 16 * kMiB, 16 * kMiB, 16 * kMiB + 64 * 1024 - 1, true},
    };
    for (const auto &c : cases) {
        const auto m = runSync(SpeedTestService::measure(server.url("/file"), c.cap));
        EXPECT_GE(m.bytes, c.least) << c.name;
        EXPECT_LE(m.bytes, c.most) << c.name;
        EXPECT_LT(m.elapsedMs, SpeedTestService::kMinElapsedMs) << c.name;
        EXPECT_EQ(m.capped, c.rated) << c.name;
        // Either way what came is rated.
        try {
            EXPECT_TRUE(SpeedTestService::evaluate(m).endsWith(QStringLiteral("B/s"))) << c.name;
        } catch (const AppError &e) {
            ADD_FAILURE() << c.name << ": " << e.message().toStdString();
        }
    }
}

TEST_F(SpeedTest, ASlowLinkTellsHowFarItHasComeWhileTheBodyComesIn) {
    // 512 KiB declared, at 256 KiB/s on the test's clock: two seconds, and word at most every
    // 100 ms of them.
    test::VirtualTime time;
    TestHttpServer server;
    server.route("/slow", [](const Request &) {
        Response r;
        r.body = bytes(512 * 1024);
        r.bytesPerSecond = 256 * 1024;
        return r;
    });
    struct Word {
        qint64 bytes;
        double fraction;
    };
    QList<Word> told;
    const QString text = runSync(
        SpeedTestService::test(server.url("/slow"), [&told](qint64 bytes, double fraction) { told.append({bytes, fraction}); }));
    EXPECT_TRUE(text.endsWith(QStringLiteral(" KB/s")) || text.endsWith(QStringLiteral(" MB/s"))) << text.toStdString();
    QStringList seen;
    for (const Word &w : told) seen << QStringLiteral("%1:%2").arg(w.bytes).arg(w.fraction);
    ASSERT_GE(told.size(), 4) << seen.join(u' ').toStdString();
    int between = 0;
    for (int i = 0; i < told.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(told[i].bytes, told[i - 1].bytes) << seen.join(u' ').toStdString();
            EXPECT_GE(told[i].fraction, told[i - 1].fraction) << seen.join(u' ').toStdString();
        }
        // The count against the declared length, which ends the reading here.
        if (i + 1 < told.size()) {
            EXPECT_DOUBLE_EQ(told[i].fraction, double(told[i].bytes) / (512.0 * 1024));
        }
        between += told[i].fraction > 0 && told[i].fraction < 1 ? 1 : 0;
    }
    EXPECT_GE(between, 2) << "word while the body came: " << seen.join(u' ').toStdString();
    EXPECT_EQ(told.last().bytes, 512 * 1024);
    EXPECT_EQ(told.last().fraction, 1.0);
}

TEST_F(SpeedTest, HowFarTheTestHasComeIsTheCountAgainstWhatEndsTheReading) {
    EXPECT_EQ(SpeedTestService::fractionOf(0, std::nullopt), 0.0);
    EXPECT_EQ(SpeedTestService::fractionOf(5 * kMiB, std::nullopt), 0.5);        // 10 MiB end the reading
    EXPECT_EQ(SpeedTestService::fractionOf(5 * kMiB, 100 * kMiB), 0.5);          // and of a larger file too
    EXPECT_EQ(SpeedTestService::fractionOf(kMiB, 4 * kMiB), 0.25);               // the body's end, below 10 MiB
    EXPECT_EQ(SpeedTestService::fractionOf(kMiB, 0), 0.1);                       // no usable length
    EXPECT_EQ(SpeedTestService::fractionOf(30 * kMiB, 20 * kMiB), 1.0);          // never past the end
}

// What the test says of servers that shape their bytes on the wire: a burst of reads after a wait
// before or after the head is refused like a body at once; a steady body is rated at its rate over
// the time its bytes took, whatever the framing; a body cut short is the connection's failure.
TEST_F(SpeedTest, ABurstOfReadsIsRefusedAndASteadyBodyRatedAtItsOwnRate) {
    using Steps = QList<ScriptedServer::Step>;
    Steps closeDelimited{{0, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"}};
    for (int i = 0; i < 8; ++i) closeDelimited.append({1, QByteArray(128 * 1024, 'z')});
    closeDelimited.append({2000, QByteArray()}); // then the close, two seconds later
    Steps slowStart = ScriptedServer::burst(200, 0, 50, 32000, 10, 50);
    slowStart[0].bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(32000 + kMiB) + "\r\n\r\n";
    slowStart.append({50, QByteArray(kMiB, 'z')});
    Steps chunked{{0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}};
    for (int i = 0; i < 10; ++i) chunked.append({100, "10000\r\n" + QByteArray(64 * 1024, 'z') + "\r\n"});
    chunked.append({100, "0\r\n\r\n"});
    Steps dropped = ScriptedServer::burst(200, 0, 50, 2 * kMiB, 40, 50).mid(0, 20);
    dropped.last().close = true;
    const QString refused = QStringLiteral("AppError: Insufficient data for test");
    const struct {
        const char *name;
        Steps steps;
        QString outcome;
    } cases[] = {
        {"a 2 s wait, then 40,000 B in four reads", ScriptedServer::burst(200, 2000, 0, 40000, 4, 1), refused},
        {"a 2 s wait, then 1 MiB in sixteen reads", ScriptedServer::burst(200, 2000, 0, kMiB, 16, 1), refused},
        {"the head at once, then 1 MiB in five reads after 2 s", ScriptedServer::burst(200, 0, 2000, kMiB, 5, 2), refused},
        {"1 MiB in eight reads, the close 2 s later", closeDelimited, refused},
        // 2 MiB in 40 reads 50 ms apart: 1 MiB/s, exactly 2^20 and so in KB/s.
        {"a server that sends 1 MiB/s", ScriptedServer::burst(200, 0, 50, 2 * kMiB, 40, 50), QStringLiteral("1024 KB/s")},
        // 32,000 B over half a second, then 1 MiB: what came over the 550 ms it took.
        {"a slow start, then a fast body", slowStart, QStringLiteral("1.9 MB/s")},
        // 640 KiB over a second; the last chunk 100 ms later adds nothing.
        {"chunks of 64 KiB every 100 ms", chunked, QStringLiteral("640 KB/s")},
        {"a connection dropped midway", dropped, QStringLiteral("failure")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::VirtualTime time;
        ScriptedServer server(c.steps);
        QString outcome;
        try {
            outcome = runSync(SpeedTestService::test(server.url()), 120s);
        } catch (const AppError &e) {
            outcome = QStringLiteral("AppError: ") + e.message();
        } catch (const HttpClientError &) {
            outcome = QStringLiteral("failure");
        }
        EXPECT_EQ(outcome.toStdString(), c.outcome.toStdString());
        EXPECT_EQ(server.requests(), 1);
    }
}

// Two tests at once, on two links of their own: each is its own link's rate.
TEST_F(SpeedTest, TwoTestsAtOnceEachRateTheirOwnLink) {
    test::VirtualTime time;
    ScriptedServer fast(ScriptedServer::burst(200, 0, 50, 2 * kMiB, 40, 50));       // 1 MiB/s
    ScriptedServer slow(ScriptedServer::burst(200, 0, 50, 512 * 1024, 40, 50));     // 256 KiB/s
    const auto both = [&]() -> QCoro::Task<QStringList> {
        QCoro::Task<QString> a = SpeedTestService::test(fast.url());
        QCoro::Task<QString> b = SpeedTestService::test(slow.url());
        const QString first = co_await std::move(a);
        const QString second = co_await std::move(b);
        co_return QStringList{first, second};
    };
    EXPECT_EQ(runSync(both(), 120s), (QStringList{QStringLiteral("1024 KB/s"), QStringLiteral("256 KB/s")}));
}

// A stopped test rates nothing, wherever the stop finds it: before its request, in a body that has
// stalled, or part-way through a body that would have been rated.
TEST_F(SpeedTest, AStoppedTestFailsAndRatesNothingWhereverItWas) {
    enum class When { beforeTheRequest, inAStalledBody, partWay };
    for (const When when : {When::beforeTheRequest, When::inAStalledBody, When::partWay}) {
        SCOPED_TRACE(int(when));
        test::VirtualTime time;
        TestHttpServer server;
        const auto never = std::make_shared<const bool>(false);
        server.route("/t", [&](const Request &) {
            Response r = Response::text(200, bytes(4 * kMiB), "application/octet-stream");
            r.bytesPerSecond = kMiB;
            if (when == When::inAStalledBody) {
                r.holdAfter = 64 * 1024;
                r.release = never;
            }
            return r;
        });
        const auto stop = std::make_shared<SpeedTestService::Stop>();
        if (when == When::beforeTheRequest) (*stop)();
        SpeedTestService::Progress progress = [&](qint64 counted, double) {
            if (when == When::partWay && counted >= 2 * kMiB) (*stop)();
        };
        QCoro::Task<QString> running = SpeedTestService::test(server.url("/t"), progress, stop);
        if (when == When::inAStalledBody) {
            ASSERT_TRUE(test::waitUntil([&] { return server.requestsFor("/t").size() == 1; }));
            (*stop)();
        }
        try {
            const QString text = runSync(std::move(running), 120s);
            ADD_FAILURE() << "rated " << text.toStdString();
        } catch (const HttpClientError &e) {
            EXPECT_EQ(e.kind(), HttpClientError::Kind::Closed);
        }
        EXPECT_EQ(server.requestsFor("/t").size(), when == When::beforeTheRequest ? 0 : 1);
    }
}
