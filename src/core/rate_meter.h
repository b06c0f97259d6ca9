#pragma once

#include <QtGlobal>

#include <deque>

namespace zorbel {

// The rate of a transfer, read at a steady tick over the last few ticks, from the bytes it takes in
// and the times they come.
//
// Bytes over a fixed span of time rise and fall with how many of a server's bursts fall inside the
// span: a server that lets a second's worth of bytes go at once reads 3.3, then 6.7 MB/s over 1.5 s
// at a steady 5 MB/s, and the task's speed chart saw-tooths. So the span is measured between
// arrivals: from the last arrival at or before the window's start (the tick `windowTicks` ticks ago)
// to the latest arrival. It reaches on towards now only by the quiet since the latest arrival that
// is longer than the longest gap between arrivals within the span: a transfer that slows or stalls
// reads less at once, one that comes in regular bursts does not. A window with no arrival after its
// start reads 0 (a transfer held for `windowTicks` ticks has no speed), as the mean of the last six
// quarter-second rates did. A quiet longer than the whole window before the window's arrivals is a
// stall or a pause, not a gap between bursts: the span then starts at the first arrival after it,
// so a resumed transfer reads its own rate at once.
class RateMeter {
public:
    explicit RateMeter(int windowTicks = 6) : _windowTicks(windowTicks < 1 ? 1 : windowTicks) {}

    // A new measure from this time on: nothing counted, no tick yet.
    void start(qint64 nowMs);
    // Bytes that came at this time (times never go back).
    void add(qint64 nowMs, qint64 bytes);
    // A tick: the rate in bytes per second over the window that ends now.
    double tick(qint64 nowMs);

private:
    struct Point {
        qint64 ms;
        qint64 total; // bytes counted up to and with this arrival
    };
    int _windowTicks;
    std::deque<qint64> _marks;  // the start and the ticks since, the oldest being the window's start
    std::deque<Point> _points;  // the anchor (the start, or the last arrival up to the window's start), then the arrivals after it
    qint64 _startMs = 0;
    qint64 _total = 0;
};

} // namespace zorbel
