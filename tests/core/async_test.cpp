/*
 * Exercises the coroutine helpers of the core: streams, timeouts, the serial chain, detached work,
 * promises and the adjustable clock. Small coroutines wait briefly and then return a value or
 * throw, while runSync turns the event loop until the task it was given has ended. The AwaitShapes
 * tests pass Counted objects through these helpers and compare constructions with destructions;
 * those counters are static, so each case resets them first. Short timers stand for late
 * producers, and tests that hand out references to locals wait for the work to finish before they
 * return.
 */
#include "core/async.h"
#include "core/clock.h"
#include "core/stream.h"
#include "support/event_loop.h"

#include <gtest/gtest.h>

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::runSync;

namespace {

// Takes the stream by value, so the coroutine's frame keeps it alive across suspensions. An empty
// optional from next ends the loop; an error event is rethrown there and leaves through the task.
QCoro::Task<std::vector<int>> collect(Stream<int> s) {
    std::vector<int> out;
    while (auto v = co_await s.next()) out.push_back(*v);
    co_return out;
}

QCoro::Task<int> valueAfter(std::chrono::milliseconds wait, int value) {
    co_await delay(wait);
    co_return value;
}

// Counts the copies of itself that are made and ended, so that a test sees an object that is
// destroyed twice (or never).
struct Counted {
    // Shared by every Counted in the process. Reset them only while no instance is alive, or a
    // late destructor would push ended above made.
    static inline int made = 0;
    static inline int ended = 0;
    static void reset() { made = ended = 0; }
    static bool balanced() { return made == ended; }

    int value = 0;
    explicit Counted(int v = 0) : value(v) { ++made; }
    Counted(const Counted &other) : value(other.value) { ++made; }
    // A move counts as made as well, because the moved-from object still runs its own destructor.
    Counted(Counted &&other) noexcept : value(other.value) { ++made; }
    // Assignment creates no object, so neither operator touches the counters.
    Counted &operator=(const Counted &) = default;
    Counted &operator=(Counted &&) = default;
    ~Counted() { ++ended; }
};

// A step that ends after a short wait, with its value or with AppError("step failed").
QCoro::Task<int> settle(Counted held, bool fails) {
    // The wait makes the coroutine really suspend, so held must survive in its frame and the
    // outcome arrives on resumption from the event loop.
    co_await delay(1ms);
    if (fails) throw AppError("step failed");
    co_return held.value;
}

QCoro::Task<void> settleVoid(Counted held, bool fails) {
    // Moving held adds one more construction and one more destruction, so the balance stays even.
    co_await settle(std::move(held), fails);
}

QCoro::Task<int> settleAfter(Counted held, std::chrono::milliseconds wait) {
    co_await delay(wait);
    co_return held.value;
}

QCoro::Task<int> runGiven(std::function<QCoro::Task<int>()> step) {
    // step is a parameter held in this frame, so the closure and its captures live until the
    // awaited task has ended.
    auto running = step();
    co_return co_await std::move(running);
}

// Brace-initialised with a member that has a destructor.
struct StepOptions {
    Counted held;
    bool fails = false;
};

QCoro::Task<int> settleWith(StepOptions options) {
    // held is copied rather than moved; the original goes with options when this frame ends.
    co_return co_await settle(options.held, options.fails);
}

// Awaits a task and gives back its value, or the message of its failure.
template <typename T>
QCoro::Task<QString> outcomeOf(QCoro::Task<T> task) {
    // Only ZorbelError and what derives from it becomes text; other exceptions pass on to the
    // caller. The constexpr branch is needed because a void task has no value to hand to
    // QString::number.
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return QStringLiteral("done");
        } else {
            co_return QString::number(co_await std::move(task));
        }
    } catch (const ZorbelError &e) {
        co_return e.message();
    }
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
    // The timers hold copies of the controller, and copies share one stream: the 7 added through
    // this copy reaches the consumer of c. The lambda is mutable because add and close change the
    // controller.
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
    // The stream is a parameter and not a capture, because the closure is a temporary that is gone
    // before the task resumes; captures would dangle.
    auto task = [](Stream<int> s) -> QCoro::Task<QString> {
        int seen = 0;
        try {
            while (auto v = co_await s.next()) seen += *v;
        } catch (const NetworkError &e) {
            co_return QStringLiteral("%1 %2").arg(seen).arg(e.message());
        }
        co_return QStringLiteral("no error");
    }(s);
    // The 1 is the sum of the values seen before the error. Had the 2 been delivered as well, the
    // text would begin with 3.
    EXPECT_EQ(runSync(std::move(task)), QStringLiteral("1 Server returned 403"));
    // addError closes the controller by itself; close was not called.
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
    // Three entries are expected from two events: the error also brings the done callback, after
    // it.
    ASSERT_TRUE(test::waitUntil([&] { return log.size() == 3; }));
    EXPECT_EQ(log, (QStringList{"1", "error:boom", "done"}));
}

// addNow, for a producer called from the event loop itself: a listener gets the value at once,
// after what was buffered before it; from inside the listener, or before anyone listens, as add.
TEST(Stream, AddNowReachesAListenerAtOnceAndInOrder) {
    StreamController<int> c;
    c.add(1);
    c.addNow(2); // nobody listens yet: buffered
    std::vector<int> seen;
    c.stream().listen([&](const int &v) {
        seen.push_back(v);
        // The value 3 is sent by the direct addNow call below, so this branch runs while that call
        // is still on the stack. The 4 has to wait until the listener has returned, which is why 3
        // is still the last entry here.
        if (v == 3) {
            c.addNow(4); // inside the listener: once it has returned, not nested in it
            EXPECT_EQ(seen.back(), 3);
        }
    });
    EXPECT_TRUE(seen.empty()) << "listen itself delivers from the event loop";
    ASSERT_TRUE(test::waitUntil([&] { return seen.size() == 2; }));
    c.addNow(3);
    // No event loop runs between addNow(3) and this line, so both the 3 and the nested 4 were
    // delivered before that call returned.
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4})) << "at once";
    c.close();
    c.addNow(5);
    // That something does not arrive can only be seen by giving the event loop time to deliver it.
    test::spin(20ms);
    EXPECT_EQ(seen.size(), 4u) << "nothing after the end";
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
    // Cancelling ends the listening and calls the producer's handler, but the controller stays
    // open: the two later adds are accepted and reach nobody, until the producer itself calls
    // close.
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
    // By the time this fires the consumer is already suspended in next, so close has to wake it
    // with an empty result.
    QTimer::singleShot(5, [c]() mutable { c.close(); });
    EXPECT_TRUE(runSync(collect(c.stream())).empty());
}

TEST(Timeout, ResultWithinTheLimitIsReturned) {
    EXPECT_EQ(runSync(withTimeout(valueAfter(5ms, 42), 2s)), 42);
}

TEST(Timeout, LateResultIsDroppedAndTheAwaitFails) {
    bool lateFinished = false;
    // The flag is passed as a reference parameter, which the coroutine's frame keeps; a capture
    // would be lost with the temporary closure.
    auto slow = [](bool &flag) -> QCoro::Task<int> {
        co_await delay(80ms);
        flag = true;
        co_return 1;
    }(lateFinished);
    EXPECT_THROW(runSync(withTimeout(std::move(slow), 10ms)), TimeoutError);
    // Waiting here also keeps lateFinished alive until the task has written to it. The task needs
    // 80 ms and the await gave up after 10.
    EXPECT_TRUE(test::waitUntil([&] { return lateFinished; })) << "the task itself goes on; its result is dropped";
}

TEST(SerialChain, StepsRunOneAfterAnotherAndAFailedStepDoesNotBreakTheChain) {
    SerialChain chain;
    QStringList log;
    auto step = [&](QString name, bool fail) {
        // name and fail are captured by value because step's own parameters end when it returns.
        // The closure is itself a coroutine with captures, so it has to stay alive until its body
        // has finished.
        return [&log, name, fail]() -> QCoro::Task<void> {
            log << name + QStringLiteral(" start");
            co_await delay(5ms);
            log << name + QStringLiteral(" end");
            if (fail) throw AppError(name);
        };
    };
    // All three are handed over before the first is awaited, so the order in the log comes from
    // the chain and not from the awaits below.
    auto a = chain.run(step("a", false));
    auto b = chain.run(step("b", true));
    auto c = chain.run(step("c", false));
    runSync(std::move(a));
    // The failure of b surfaces only from b's own task; c still runs and ends normally.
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
    // The flag is set right before the throw with no suspension between them, so once it is seen
    // here the exception has already left the task.
    EXPECT_TRUE(test::waitUntil([&] { return ran; }));
}

// g++ 12 ends a second time some temporaries of a co_await full-expression: the closure of a lambda
// with captures, a brace-initialised object, the object a ?: yields. It does so whether the awaited
// task succeeds or fails; the lambda given to SerialChain::run is such a closure, and a shared_ptr it
// captures is released twice. Built on a line of their own, those tasks end every copy once; each
// case below goes wrong in its count when the task is built inside the co_await instead.
TEST(AwaitShapes, TasksBuiltBeforeTheirAwaitEndEveryCopyOnce) {
    struct Case {
        const char *shape;
        // A plain function pointer, so each shape is a lambda without captures: its state lives in
        // the coroutine's parameter and locals, not in a closure that might end early.
        QCoro::Task<QString> (*run)(bool fails);
        QString succeeded;
    };
    const Case cases[] = {
        {"SerialChain::run with a capturing lambda",
         [](bool fails) -> QCoro::Task<QString> {
             SerialChain chain;
             const Counted captured(1);
             auto step = chain.run([captured, fails]() { return settleVoid(captured, fails); });
             co_return co_await outcomeOf(std::move(step));
         },
         QStringLiteral("done")},
        {"a capturing lambda as a std::function argument",
         [](bool fails) -> QCoro::Task<QString> {
             const Counted captured(2);
             auto running = runGiven([captured, fails]() { return settle(captured, fails); });
             co_return co_await outcomeOf(std::move(running));
         },
         QStringLiteral("2")},
        {"a brace-initialised argument",
         [](bool fails) -> QCoro::Task<QString> {
             auto running = settleWith(StepOptions{Counted(3), fails});
             co_return co_await outcomeOf(std::move(running));
         },
         QStringLiteral("3")},
        {"an argument yielded by ?:",
         [](bool fails) -> QCoro::Task<QString> {
             const Counted named(4);
             // named is chosen only on the failing path, where no value is returned; success
             // therefore expects 5, and 4 never shows up.
             auto running = settle(fails ? named : Counted(5), fails);
             co_return co_await outcomeOf(std::move(running));
         },
         QStringLiteral("5")},
    };
    for (const Case &c : cases) {
        for (const bool fails : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.shape << (fails ? ", failing" : ", succeeding"));
            Counted::reset();
            EXPECT_EQ(runSync(c.run(fails)), fails ? QStringLiteral("step failed") : c.succeeded);
            // Without this check a case that never created a Counted would pass with 0 == 0.
            EXPECT_GT(Counted::made, 0);
            EXPECT_EQ(Counted::ended, Counted::made);
        }
    }
}

// The idioms themselves are safe to await directly with ordinary arguments (values built by a
// constructor or returned by a function, named locals): their own awaiters and inner coroutines
// hold no temporary the compiler mistracks, whether the awaited work succeeds or fails.
TEST(AwaitShapes, IdiomsAwaitedDirectlyEndEveryCopyOnce) {
    struct Case {
        const char *idiom;
        QCoro::Task<QString> (*run)(bool fails);
        QString succeeded;
    };
    const Case cases[] = {
        {"withTimeout",
         [](bool fails) -> QCoro::Task<QString> {
             try {
                 // The limit is far above the 1 ms the step takes, so a failure here is the step's
                 // own AppError passed through withTimeout, not a timeout.
                 co_return QString::number(co_await withTimeout(settle(Counted(6), fails), 1s, QStringLiteral("step")));
             } catch (const AppError &e) {
                 co_return e.message();
             }
         },
         QStringLiteral("6")},
        {"Promise",
         [](bool fails) -> QCoro::Task<QString> {
             Promise<Counted> promise;
             // The timer holds its own copy of the promise, which shares its state with the one
             // awaited below; settling the copy resumes the coroutine.
             QTimer::singleShot(1, [promise, fails, held = Counted(7)]() mutable {
                 if (fails) promise.reject(std::make_exception_ptr(AppError("step failed")));
                 else promise.resolve(held);
             });
             try {
                 co_return QString::number((co_await promise).value);
             } catch (const AppError &e) {
                 co_return e.message();
             }
         },
         QStringLiteral("7")},
        {"Stream::next",
         [](bool fails) -> QCoro::Task<QString> {
             StreamController<Counted> controller;
             controller.add(Counted(8));
             // In the failing run the 8 is still delivered first, but the catch returns the
             // message and drops the sum.
             if (fails) controller.addError(AppError("step failed"));
             else controller.close();
             Stream<Counted> stream = controller.stream();
             int sum = 0;
             try {
                 while (auto v = co_await stream.next()) sum += v->value;
             } catch (const AppError &e) {
                 co_return e.message();
             }
             co_return QString::number(sum);
         },
         QStringLiteral("8")},
        {"SerialChain::run with a captureless lambda",
         [](bool fails) -> QCoro::Task<QString> {
             SerialChain chain;
             try {
                 // Two separate lambdas are needed because fails could only reach a single one
                 // through a capture, and this case is about a lambda that has none.
                 if (fails) co_await chain.run([]() { return settleVoid(Counted(9), true); });
                 else co_await chain.run([]() { return settleVoid(Counted(9), false); });
             } catch (const AppError &e) {
                 co_return e.message();
             }
             co_return QStringLiteral("done");
         },
         QStringLiteral("done")},
    };
    for (const Case &c : cases) {
        for (const bool fails : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.idiom << (fails ? ", failing" : ", succeeding"));
            Counted::reset();
            EXPECT_EQ(runSync(c.run(fails)), fails ? QStringLiteral("step failed") : c.succeeded);
            EXPECT_GT(Counted::made, 0);
            EXPECT_EQ(Counted::ended, Counted::made);
        }
    }
}

TEST(AwaitShapes, TimedOutAndDetachedTasksEndTheirCopiesOnceWhenTheyFinish) {
    Counted::reset();
    // After 5 ms the await fails while the task goes on for its 60 ms, so its Counted copies are
    // still alive when the exception is seen.
    EXPECT_THROW(runSync(withTimeout(settleAfter(Counted(10), 60ms), 5ms, QStringLiteral("late step"))), TimeoutError);
    detach(settle(Counted(11), true), QStringLiteral("test work"));
    // The comparison is >= so that a copy destroyed twice ends the wait as well, instead of
    // running it into its limit; the exact check below then reports it.
    EXPECT_TRUE(test::waitUntil([] { return Counted::ended >= Counted::made; }));
    EXPECT_GT(Counted::made, 0);
    EXPECT_EQ(Counted::ended, Counted::made);
}

TEST(Clock, AdvanceMovesNowForward) {
    const QDateTime before = Clock::now();
    Clock::advance(std::chrono::hours(2));
    const qint64 diff = before.msecsTo(Clock::now());
    // The shift applies to the whole process, so it is undone before the checks and later tests
    // see the real time again.
    Clock::reset();
    EXPECT_GE(diff, 2 * 3600 * 1000);
    // The five seconds of slack cover real time passing between the two readings: the difference
    // must lie from 7'200'000 up to, but not including, 7'205'000 ms.
    EXPECT_LT(diff, 2 * 3600 * 1000 + 5000);
}
