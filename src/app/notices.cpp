/*
 * Keeps one notice at a time: show() replaces the text and starts the timer, whose timeout runs
 * hide().
 */
#include "app/notices.h"

#include <chrono>

#include "core/clock.h"

namespace zorbel {

Notices &Notices::instance() {
    static Notices notices;
    return notices;
}

Notices::Notices() {
    _timer.setSingleShot(true);
    connect(&_timer, &ClockTimer::timeout, this, &Notices::hide);
}

void Notices::show(const QString &text, int ms) {
    _text = text;
    // Zero or a negative time falls back to kNormalMs.
    _durationMs = ms > 0 ? ms : kNormalMs;
    ++_serial;
    _timer.start(std::chrono::milliseconds(_durationMs));
    emit currentChanged();
}

void Notices::hide() {
    _timer.stop();
    if (_text.isEmpty()) return;
    _text.clear();
    _durationMs = 0;
    emit currentChanged();
}

} // namespace zorbel
