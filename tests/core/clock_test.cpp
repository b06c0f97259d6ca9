/*
 * Runs timers, coroutine delays and a local HTTP exchange on a clock the test controls, so that
 * hours of waiting pass in moments and elapsed times can be compared exactly. Creating a
 * VirtualTime switches the process-wide Clock to virtual time until the object goes out of scope,
 * so it comes first in a test, before a start time is read or a timer set. In Manual mode time
 * moves when the test calls advance or advanceToNext; otherwise it jumps to the next deadline once
 * the event loop is idle, unless an IdleHold or a running thread keeps it back.
 */
#include "core/async.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/virtual_time.h"

#include <QElapsedTimer>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::spin;
using zorbel::test::TestHttpServer;
using zorbel::test::VirtualTime;
using zorbel::test::waitUntil;

namespace {

// The duration and the name are taken by value because the coroutine's frame must still own them
// after the wait. The list is reached through a pointer and has to outlive the task.
QCoro::Task<void> waitThenNote(std::chrono::milliseconds d, QStringList *seen, QString name) {
    co_await delay(d);
    seen->append(name);
}

} // namespace

TEST(VirtualClock, StandsStillUntilMovedThenFiresEveryTimerInTheOrderOfItsDeadline) {
    VirtualTime time(VirtualTime::Manual);
    const qint64 start = Clock::monotonicMs();
    const QDateTime wallStart = Clock::now();
    QStringList seen;
    ClockTimer periodic;
    QObject::connect(&periodic, &ClockTimer::timeout, [&] { seen << QStringLiteral("tick@%1").arg(VirtualTime::since(start)); });
    periodic.start(100ms);
    auto gone = std::make_unique<QObject>();
    // The context object dies before the 150 ms deadline, which has to cancel the shot: "gone"
    // must not show up when time later passes 150.
    singleShot(150ms, gone.get(), [&] { seen << QStringLiteral("gone"); });
    singleShot(300ms, nullptr, [&] { seen << QStringLiteral("shot@%1").arg(VirtualTime::since(start)); });
    ClockTimer stopped;
    stopped.setSingleShot(true);
    QObject::connect(&stopped, &ClockTimer::timeout, [&] { seen << QStringLiteral("stopped"); });
    stopped.start(50ms);
    auto waiting = waitThenNote(250ms, &seen, QStringLiteral("delay"));
    stopped.stop();
    gone.reset();

    spin(50ms); // real time passes; the test's does not
    EXPECT_EQ(Clock::monotonicMs(), start);
    EXPECT_TRUE(seen.isEmpty()) << seen.join(' ').toStdString();
    // The 50 ms timer was stopped, so the nearest deadline left is the first tick at 100.
    EXPECT_EQ(Clock::untilNext(), 100ms);

    // One step crosses several deadlines. Each callback must see the clock at its own deadline,
    // hence tick@100 and tick@200 rather than 250 twice, and a deadline exactly at the end of the
    // step (the delay at 250) still fires.
    Clock::advance(250ms);
    EXPECT_EQ(seen, (QStringList{"tick@100", "tick@200", "delay"}));
    EXPECT_EQ(VirtualTime::since(start), 250);
    EXPECT_EQ(wallStart.msecsTo(Clock::now()), 250);
    EXPECT_TRUE(periodic.isActive());
    EXPECT_FALSE(stopped.isActive());

    ASSERT_TRUE(Clock::advanceToNext());
    // The shot was set before the tick that fires with it was set (when the one before fired).
    EXPECT_EQ(seen.mid(3), (QStringList{"shot@300", "tick@300"})) << "equal deadlines fire in the order they were set";
    // A running periodic timer sets its next deadline at each tick, so it must stop before the
    // clock can have nothing left to wait for.
    periodic.stop();
    EXPECT_FALSE(Clock::advanceToNext()) << "nothing waits any more";
}

TEST(VirtualClock, JumpsWhenTheLoopIsIdleButNotWhileAnAnswerIsOnItsWay) {
    VirtualTime time;
    const qint64 start = Clock::monotonicMs();
    runSync(delay(std::chrono::hours(3)));
    EXPECT_EQ(VirtualTime::since(start), 3 * 3600 * 1000) << "an idle loop moves straight to the deadline";

    bool fired = false;
    {
        Clock::IdleHold inFlight;
        singleShot(10s, nullptr, [&] { fired = true; });
        spin(100ms);
        EXPECT_FALSE(fired) << "time held while something outside the loop is on its way";
        {
            // Passing true lets the clock move although the outer hold is still alive, so the 10 s
            // shot fires inside this scope.
            Clock::IdleHold peerWaitsOnTheClock(true);
            ASSERT_TRUE(waitUntil([&] { return fired; }));
        }
    }
    // The sum is exact, 10,800,000 + 10,000 ms: the 100 ms of real time spent in spin added
    // nothing.
    EXPECT_EQ(VirtualTime::since(start), 3 * 3600 * 1000 + 10000);
}

// A thread of the program that runs (a network thread taking in an answer's bytes) has work for
// this loop in hand, even while the loop itself has had nothing to handle.
TEST(VirtualClock, DoesNotJumpWhileAnotherThreadOfTheProgramRuns) {
    VirtualTime time;
    std::atomic<bool> stop{false};
    std::thread busy([&stop] {
        while (!stop) {
        }
    });
    bool fired = false;
    singleShot(10s, nullptr, [&] { fired = true; });
    spin(100ms);
    // This has to be an EXPECT: an ASSERT would return before the join, and destroying a joinable
    // std::thread ends the process.
    EXPECT_FALSE(fired) << "time held while another thread runs";
    stop = true;
    busy.join();
    EXPECT_TRUE(waitUntil([&] { return fired; }));
}

// The whole chain on the test's clock: a server that holds its answer back for a while, and the
// client's limit for the answer's head, decide by their durations alone.
TEST(VirtualClock, AHeadLimitAndAServersDelayCompareByTheirDurations) {
    VirtualTime time;
    TestHttpServer server;
    // The two delays lie on either side of the 30 s limit: at 20 s the answer wins, at 40 s the
    // limit does. Each branch below checks that it was reached with the delay that belongs to it.
    for (const int delayMs : {20000, 40000}) {
        server.route("/slow", [delayMs](const test::Request &) {
            Response r = Response::text(200, "late");
            r.headerDelayMs = delayMs;
            return r;
        });
        auto client = std::make_shared<HttpClient>();
        HttpRequest request;
        request.url = QUrl(server.url("/slow"));
        request.headersTimeout = 30s;
        const qint64 start = Clock::monotonicMs();
        try {
            HttpResponse response = runSync(client->send(request));
            EXPECT_EQ(delayMs, 20000);
            EXPECT_EQ(response.status, 200);
        } catch (const HttpClientError &e) {
            EXPECT_EQ(delayMs, 40000) << e.message().toStdString();
            EXPECT_EQ(e.message(), QStringLiteral("No complete response headers within 30 s"));
        }
        // Whichever comes first ends the request: 20000 ms in the first round, 30000 in the
        // second.
        EXPECT_EQ(VirtualTime::since(start), std::min(delayMs, 30000));
    }
}

TEST(VirtualClock, BackToRealTimeDropsWhatWaited) {
    bool fired = false;
    {
        VirtualTime time(VirtualTime::Manual);
        singleShot(1s, nullptr, [&] { fired = true; });
    }
    // Leaving the scope has ended virtual time and removed the pending shot, so untilNext holds no
    // value.
    EXPECT_FALSE(Clock::isVirtual());
    EXPECT_FALSE(Clock::untilNext());
    spin(20ms);
    EXPECT_FALSE(fired);
}
