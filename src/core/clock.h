#pragma once

#include <QDateTime>
#include <QTimer>
#include <chrono>

#include <qcoro/qcorotask.h>

namespace zorbel {

// The one clock and delay facility. Every wait, period and "now" of the program goes through here so
// that tests can run time faster: with a speed-up of k, every wait is k times shorter and the clock
// runs k times faster, so the virtual durations the program sees stay the production values.
class Clock {
public:
    // Local wall time on the virtual clock.
    static QDateTime now();
    static qint64 nowMs();
    // Milliseconds on a virtual monotonic clock (for speeds and elapsed times).
    static qint64 monotonicMs();

    // Tests only.
    static void setSpeedup(double k);
    static double speedup();
    static void advance(std::chrono::milliseconds by);
    static void reset();

    // The real interval for a virtual one.
    static int realMs(std::chrono::milliseconds virtualDuration);
    // Starts (or restarts) a timer with a virtual interval.
    static void startTimer(QTimer &timer, std::chrono::milliseconds virtualInterval);
};

// Waits a virtual duration on the event loop.
QCoro::Task<void> delay(std::chrono::milliseconds duration);

// Runs fn once after a virtual duration, unless context is gone by then.
void singleShot(std::chrono::milliseconds duration, QObject *context, std::function<void()> fn);

} // namespace zorbel
