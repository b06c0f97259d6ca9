#pragma once

#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorbel {

// The one clock and delay facility. Every wait, period and "now" of the program goes through here.
//
// The program runs on real time. A test may switch to virtual time: from then on the clock stands
// still and moves only when the test moves it (`advance`, `advanceToNext`) or, when the test asks
// for it, when the event loop has nothing left to do (`setAutoAdvance`): then it jumps to the next
// timer that is due. Nothing the program derives from time (back-offs, retries, stalls, rates) can
// then depend on how fast the machine is.
class Clock {
public:
    // Local wall time.
    static QDateTime now();
    static qint64 nowMs();
    // Milliseconds on a monotonic clock (for speeds and elapsed times).
    static qint64 monotonicMs();

    // Tests only. Virtual time: the clock stands still from here on; timers made through the clock
    // (ClockTimer, delay, singleShot, withTimeout) wait on it.
    static void useVirtualTime();
    static bool isVirtual();
    // Moves time forward. On virtual time every timer due by then fires, in the order of their
    // deadlines, with the events each one causes handled before the next. On real time it only
    // shifts "now" (either way).
    static void advance(std::chrono::milliseconds by);
    // Tests only: moves the wall clock ("now") by `by`, either way, as a change of the date would,
    // leaving the monotonic clock and every timer as they are.
    static void shiftNow(std::chrono::milliseconds by);
    // Virtual time: moves to the next deadline and fires what is due there; false when no timer
    // is waiting.
    static bool advanceToNext();
    // Virtual time: how long until the next timer is due, or nothing when none is waiting.
    static std::optional<std::chrono::milliseconds> untilNext();
    // Virtual time: when on, time jumps to the next deadline whenever the event loop has handled
    // nothing for `settle` of real time and nothing holds it (see IdleHold).
    static void setAutoAdvance(bool on, std::chrono::milliseconds settle = std::chrono::milliseconds(5));
    // Back to real time: waiting virtual timers are dropped.
    static void reset();

    // Something in flight outside the event loop (an answer another thread or process is on its
    // way to give): while one is held, time does not jump on its own. `peerWaits` marks the other
    // side of such a wait as waiting on the clock itself (a test's server holding an answer back
    // for a while), which frees the hold it pairs with.
    class IdleHold {
    public:
        explicit IdleHold(bool peerWaits = false);
        ~IdleHold();
        IdleHold(const IdleHold &) = delete;
        IdleHold &operator=(const IdleHold &) = delete;

    private:
        bool _peerWaits;
    };

    // A duration as Qt's own waits take it (a socket's wait, an animation): these stay real, also
    // on virtual time.
    static int realMs(std::chrono::milliseconds duration);
};

// A timer on the program's clock, in QTimer's shape.
class ClockTimer : public QObject {
    Q_OBJECT
public:
    explicit ClockTimer(QObject *parent = nullptr);
    ~ClockTimer() override;

    void setSingleShot(bool singleShot) { _singleShot = singleShot; }
    bool isSingleShot() const { return _singleShot; }
    // Real time only: fire to the millisecond rather than within Qt's coarse 5 %.
    void setPrecise(bool precise) { _real.setTimerType(precise ? Qt::PreciseTimer : Qt::CoarseTimer); }
    // Starts (or restarts) the timer.
    void start(std::chrono::milliseconds interval);
    void stop();
    bool isActive() const;

signals:
    void timeout();

private:
    void fire();
    bool _singleShot = false;
    std::chrono::milliseconds _interval{0};
    QTimer _real;
    quint64 _virtualId = 0;
};

// Waits a duration on the clock.
QCoro::Task<void> delay(std::chrono::milliseconds duration);

// Runs fn once after a duration on the clock, unless context is gone by then.
void singleShot(std::chrono::milliseconds duration, QObject *context, std::function<void()> fn);

} // namespace zorbel
