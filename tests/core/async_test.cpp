#include "core/async.h"
#include "core/clock.h"
#include "core/stream.h"
#include "support/event_loop.h"

#include <gtest/gtest.h>

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::runSync;

namespace {

QCoro::Task<std::vector<int>> collect(Stream<int> s) {
    std::vector<int> out;
    while (auto v = co_await s.next()) out.push_back(*v);
    co_return out;
}

QCoro::Task<int> valueAfter(std::chrono::milliseconds wait, int value) {
    co_await delay(wait);
    co_return value;
}

} // namespace

TEST(Stream, BuffersEventsUntilSomeoneListens) {
    StreamController<int> c;
    c.add(1);
    c.add(2);
    c.close();
    EXPECT_EQ(runSync(collect(c.stream())), (std::vector<int>{1, 2}));
}

TEST(Stream, DeliversLaterEventsToAWaitingConsumer) {
    StreamController<int> c;
    QTimer::singleShot(5, [c]() mutable { c.add(7); });
    QTimer::singleShot(10, [c]() mutable { c.close(); });
    EXPECT_EQ(runSync(collect(c.stream())), (std::vector<int>{7}));
}

TEST(Stream, AnErrorEventEndsTheStreamAndIsRethrown) {
    StreamController<int> c;
    c.add(1);
    c.addError(NetworkError("Server returned 403"));
    c.add(2); // ignored: the stream has ended
    auto s = c.stream();
    auto task = [](Stream<int> s) -> QCoro::Task<QString> {
        int seen = 0;
        try {
            while (auto v = co_await s.next()) seen += *v;
        } catch (const NetworkError &e) {
            co_return QStringLiteral("%1 %2").arg(seen).arg(e.message());
        }
        co_return QStringLiteral("no error");
    }(s);
    EXPECT_EQ(runSync(std::move(task)), QStringLiteral("1 Server returned 403"));
    EXPECT_TRUE(c.isClosed());
}

TEST(Stream, CallbacksSeeDataThenErrorThenDoneAndNeverInsideAdd) {
    StreamController<int> c;
    QStringList log;
    c.stream().listen([&](const int &v) { log << QString::number(v); },
                      [&](std::exception_ptr e) { log << QStringLiteral("error:") + errorText(e); },
                      [&]() { log << QStringLiteral("done"); });
    c.add(1);
    EXPECT_TRUE(log.isEmpty()) << "delivery must come from the event loop";
    c.addError(AppError("boom"));
    ASSERT_TRUE(test::waitUntil([&] { return log.size() == 3; }));
    EXPECT_EQ(log, (QStringList{"1", "error:boom", "done"}));
}

TEST(Stream, StoppingListeningDoesNotStopTheProducer) {
    StreamController<int> c;
    bool producerTold = false;
    c.setOnCancel([&] { producerTold = true; });
    int received = 0;
    auto s = c.stream();
    s.listen([&](const int &) { ++received; });
    c.add(1);
    ASSERT_TRUE(test::waitUntil([&] { return received == 1; }));
    s.cancel();
    c.add(2);
    c.add(3);
    test::spin(20ms);
    EXPECT_EQ(received, 1);
    EXPECT_TRUE(producerTold);
    EXPECT_FALSE(c.isClosed());
    c.close();
    EXPECT_TRUE(c.isClosed());
}

TEST(Stream, CloseWithoutAFinalEventEndsAnAwaitingConsumer) {
    StreamController<int> c;
    QTimer::singleShot(5, [c]() mutable { c.close(); });
    EXPECT_TRUE(runSync(collect(c.stream())).empty());
}

TEST(Timeout, ResultWithinTheLimitIsReturned) {
    EXPECT_EQ(runSync(withTimeout(valueAfter(5ms, 42), 2s)), 42);
}

TEST(Timeout, LateResultIsDroppedAndTheAwaitFails) {
    bool lateFinished = false;
    auto slow = [](bool &flag) -> QCoro::Task<int> {
        co_await delay(80ms);
        flag = true;
        co_return 1;
    }(lateFinished);
    EXPECT_THROW(runSync(withTimeout(std::move(slow), 10ms)), TimeoutError);
    EXPECT_TRUE(test::waitUntil([&] { return lateFinished; })) << "the task itself goes on; its result is dropped";
}

TEST(SerialChain, StepsRunOneAfterAnotherAndAFailedStepDoesNotBreakTheChain) {
    SerialChain chain;
    QStringList log;
    auto step = [&](QString name, bool fail) {
        return [&log, name, fail]() -> QCoro::Task<void> {
            log << name + QStringLiteral(" start");
            co_await delay(5ms);
            log << name + QStringLiteral(" end");
            if (fail) throw AppError(name);
        };
    };
    auto a = chain.run(step("a", false));
    auto b = chain.run(step("b", true));
    auto c = chain.run(step("c", false));
    runSync(std::move(a));
    EXPECT_THROW(runSync(std::move(b)), AppError);
    runSync(std::move(c));
    EXPECT_EQ(log, (QStringList{"a start", "a end", "b start", "b end", "c start", "c end"}));
    EXPECT_TRUE(chain.idle());
}

TEST(Detach, AFailureThatEscapesIsLoggedNotLost) {
    bool ran = false;
    detach([](bool &flag) -> QCoro::Task<void> {
        co_await delay(1ms);
        flag = true;
        throw AppError("escaped");
    }(ran), QStringLiteral("test work"));
    EXPECT_TRUE(test::waitUntil([&] { return ran; }));
}

TEST(Clock, SpeedupShortensWaitsAndKeepsVirtualDurations) {
    Clock::setSpeedup(100);
    const qint64 before = Clock::monotonicMs();
    QElapsedTimer real;
    real.start();
    runSync(delay(4s));
    const qint64 virtualElapsed = Clock::monotonicMs() - before;
    Clock::reset();
    EXPECT_LT(real.elapsed(), 1000);
    EXPECT_GE(virtualElapsed, 3900);
    EXPECT_LT(virtualElapsed, 6000);
}

TEST(Clock, AdvanceMovesNowForward) {
    const QDateTime before = Clock::now();
    Clock::advance(std::chrono::hours(2));
    const qint64 diff = before.msecsTo(Clock::now());
    Clock::reset();
    EXPECT_GE(diff, 2 * 3600 * 1000);
    EXPECT_LT(diff, 2 * 3600 * 1000 + 5000);
}
