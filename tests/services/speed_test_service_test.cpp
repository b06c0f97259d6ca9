#include "services/speed_test_service.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "core/clock.h"
#include "core/http_client.h"
#include "l10n/strings.h"
#include "models/app_error.h"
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

class SpeedTest : public ::testing::Test {
protected:
    void TearDown() override { Clock::reset(); }
};

} // namespace

TEST_F(SpeedTest, RateTextUsesUnitsOf1024AndStrictComparisons) {
    struct Case {
        qint64 bytes;
        qint64 elapsedMs;
        const char *text;
    } cases[] = {
        {102400, 1000, "100 KB/s"},
        {1048576, 1000, "1024 KB/s"},            // exactly 2^20 is not above it
        {1048577 * 2, 2000, "1.0 MB/s"},
        {3221225472LL, 1000, "3.00 GB/s"},
        {1073741824, 1000, "1024.0 MB/s"},       // exactly 2^30 is not above it
        {1024 * 1000, 1000000, "1024 B/s"},      // exactly 1024 stays in bytes
        {15 * kMiB, 2000, "7.5 MB/s"},
        {32768, 500, "64 KB/s"},                 // the smallest measurement that counts
        {1610612736LL, 1000, "1.50 GB/s"},
        {2359296, 1000, "2.3 MB/s"},             // 2.25 MiB/s: the half goes up
        {1536000, 1000000, "2 KB/s"},            // 1.5 KiB/s: the half goes up
        {1000000, 2000000, "500 B/s"},
        // A body that ended within half a second is rated as it came.
        {5 * kMiB, 400, "12.5 MB/s"},
        {kMiB, 499, "2.0 MB/s"},
        {200 * 1000 * 1000, 450, "423.9 MB/s"},
        {kMiB, 0, "1000.0 MB/s"},                // under a millisecond counts as one
    };
    for (const Case &c : cases)
        EXPECT_EQ(SpeedTestService::evaluate({c.bytes, c.elapsedMs}), QString::fromLatin1(c.text)) << c.bytes << " B in " << c.elapsedMs << " ms";
}

TEST_F(SpeedTest, LessThan32KiBIsInsufficientHoweverLongItTook) {
    const SpeedTestService::Measurement cases[] = {
        {20000, 5000},     // a small body, however slowly it came
        {32767, 1000},
        {32767, 10},
        {0, 0},
    };
    for (const auto &m : cases) {
        try {
            SpeedTestService::evaluate(m);
            ADD_FAILURE() << m.bytes << " B in " << m.elapsedMs << " ms gave a rate";
        } catch (const AppError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Insufficient data for test"));
        }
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

TEST_F(SpeedTest, TheTestGivesARateTextForEnoughData) {
    test::VirtualTime time;
    TestHttpServer server;
    server.route("/file", [](const Request &) {
        Response r;
        r.body = bytes(2 * kMiB);
        r.bytesPerSecond = 8 * kMiB; // a quarter of a second, a virtual second
        return r;
    });
    const QString text = runSync(SpeedTestService::test(server.url("/file")));
    EXPECT_TRUE(text.endsWith(QStringLiteral(" MB/s")) || text.endsWith(QStringLiteral(" KB/s"))) << text.toStdString();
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
    // A clock a thousand times slow: however fast the local server, half a second never passes, so
    // only the body's end or the cap stops the reading.
    test::VirtualTime time;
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

TEST_F(SpeedTest, AFastLinkWhoseFileEndsWithinHalfASecondIsRated) {
    // The local server sends 24 MiB as fast as the socket takes them; the clock runs a thousand
    // times slow, so the whole body is in well within half a second of the test's time, as a
    // 200 MB file is on a link of several hundred MB/s.
    test::VirtualTime time;
    TestHttpServer server;
    server.route("/fast", [](const Request &) { return Response::text(200, bytes(24 * kMiB), "application/octet-stream"); });
    const QString text = runSync(SpeedTestService::test(server.url("/fast")));
    EXPECT_TRUE(text.endsWith(QStringLiteral(" GB/s")) || text.endsWith(QStringLiteral(" MB/s"))) << text.toStdString();
}

TEST_F(SpeedTest, ASlowLinkTellsHowFarItHasComeWhileTheBodyComesIn) {
    // 512 KiB declared, at 1 MiB/s of real time on a clock four times fast: two virtual seconds,
    // and word at most every 100 ms of them.
    test::VirtualTime time;
    TestHttpServer server;
    server.route("/slow", [](const Request &) {
        Response r;
        r.body = bytes(512 * 1024);
        r.bytesPerSecond = 1024 * 1024;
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
