#include "core/rate_meter.h"

#include <algorithm>

namespace zorbel {

void RateMeter::start(qint64 nowMs) {
    _marks.assign(1, nowMs);
    _startMs = nowMs;
    _total = 0;
    _points.assign(1, Point{nowMs, 0});
}

void RateMeter::add(qint64 nowMs, qint64 bytes) {
    if (bytes <= 0) return;
    if (_points.empty()) start(nowMs);
    _total += bytes;
    // The blocks of one moment are one arrival.
    if (_points.size() > 1 && _points.back().ms >= nowMs) {
        _points.back().total = _total;
        return;
    }
    _points.push_back(Point{std::max(nowMs, _points.back().ms), _total});
}

double RateMeter::tick(qint64 nowMs) {
    if (_points.empty()) start(nowMs);
    _marks.push_back(nowMs);
    while (qsizetype(_marks.size()) > _windowTicks + 1) _marks.pop_front();
    const qint64 windowStart = _marks.front();
    // The anchor is the last arrival at or before the window's start; while the window begins at the
    // start, the start itself (what came at its very moment counts).
    if (windowStart > _startMs)
        while (_points.size() > 1 && _points[1].ms <= windowStart) _points.pop_front();
    if (_points.size() < 2) return 0;
    // A quiet longer than the whole window before the first arrival in it is a stall or a pause, no
    // gap between bursts: the rate is the one since the bytes came again, not one spread over it.
    if (_points.front().ms > _startMs && _points[1].ms - _points.front().ms > nowMs - windowStart) {
        _points.pop_front();
        if (_points.size() < 2) return 0;
    }

    const Point &anchor = _points.front();
    const Point &last = _points.back();
    qint64 longestGap = 0;
    for (size_t i = 1; i < _points.size(); ++i) longestGap = std::max(longestGap, _points[i].ms - _points[i - 1].ms);
    const qint64 quiet = std::max<qint64>(0, nowMs - last.ms);
    const qint64 end = last.ms + std::max<qint64>(0, quiet - longestGap);
    const qint64 span = end - anchor.ms;
    if (span <= 0) return 0;
    return double(last.total - anchor.total) * 1000.0 / double(span);
}

} // namespace zorbel
