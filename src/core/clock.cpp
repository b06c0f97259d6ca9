#include "core/clock.h"

#include "core/async.h"

#include <QElapsedTimer>
#include <cmath>

namespace zorbel {

namespace {

struct ClockState {
    double speedup = 1.0;
    qint64 offsetMs = 0;      // virtual time added by advance()
    qint64 realBaseMs = 0;    // real monotonic time when the speed-up last changed
    qint64 virtualBaseMs = 0; // virtual monotonic time at that moment
    QElapsedTimer elapsed;

    ClockState() {
        elapsed.start();
    }

    qint64 virtualMonotonic() const {
        const qint64 real = elapsed.elapsed();
        return virtualBaseMs + qint64(std::llround(double(real - realBaseMs) * speedup)) + offsetMs;
    }
};

ClockState &state() {
    static ClockState s;
    return s;
}

} // namespace

qint64 Clock::monotonicMs() { return state().virtualMonotonic(); }

qint64 Clock::nowMs() {
    auto &s = state();
    if (s.speedup == 1.0 && s.offsetMs == 0 && s.virtualBaseMs == s.realBaseMs) return QDateTime::currentMSecsSinceEpoch();
    // The real wall time plus how far the virtual clock is ahead, so that switching to virtual time
    // never moves now() back (the wall clock and the elapsed timer tick over at different instants).
    const qint64 real = s.elapsed.elapsed();
    const qint64 virt = s.virtualBaseMs + qint64(std::llround(double(real - s.realBaseMs) * s.speedup)) + s.offsetMs;
    return QDateTime::currentMSecsSinceEpoch() + (virt - real);
}

QDateTime Clock::now() { return QDateTime::fromMSecsSinceEpoch(nowMs()); }

void Clock::setSpeedup(double k) {
    auto &s = state();
    if (k <= 0) k = 1.0;
    const qint64 virt = s.virtualMonotonic() - s.offsetMs;
    s.realBaseMs = s.elapsed.elapsed();
    s.virtualBaseMs = virt;
    s.speedup = k;
}

double Clock::speedup() { return state().speedup; }

void Clock::advance(std::chrono::milliseconds by) { state().offsetMs += by.count(); }

void Clock::reset() {
    auto &s = state();
    s.speedup = 1.0;
    s.offsetMs = 0;
    s.realBaseMs = s.elapsed.elapsed();
    s.virtualBaseMs = s.realBaseMs;
}

int Clock::realMs(std::chrono::milliseconds virtualDuration) {
    const double ms = double(virtualDuration.count()) / state().speedup;
    if (ms <= 0) return 0;
    return int(std::max<long long>(1, std::llround(ms)));
}

void Clock::startTimer(QTimer &timer, std::chrono::milliseconds virtualInterval) {
    timer.start(realMs(virtualInterval));
}

QCoro::Task<void> delay(std::chrono::milliseconds duration) {
    Promise<void> done;
    QTimer::singleShot(Clock::realMs(duration), [done]() mutable { done.resolve(); });
    co_await done;
}

void singleShot(std::chrono::milliseconds duration, QObject *context, std::function<void()> fn) {
    QTimer::singleShot(Clock::realMs(duration), context, std::move(fn));
}

} // namespace zorbel
