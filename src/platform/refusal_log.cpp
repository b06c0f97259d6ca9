/*
 * Counts refused connections and logs them in batches: note() writes at once or arms the timer,
 * and both ways end in write().
 */
#include "platform/refusal_log.h"

#include <QDebug>

namespace zorbel {

RefusalLog::RefusalLog(QString prefix, std::chrono::milliseconds interval, QObject *parent)
    : QObject(parent), _prefix(std::move(prefix)), _interval(interval) {
    _timer.setSingleShot(true);
    connect(&_timer, &ClockTimer::timeout, this, [this] { write(); });
}

void RefusalLog::note() {
    ++_total;
    ++_unlogged;
    const qint64 now = Clock::monotonicMs();
    // With an interval of 60000 ms and a line at 0, a refusal at 10000 arms the timer for 50000
    // ms; those after it just raise the count.
    if (!_lineAt || now - *_lineAt >= _interval.count()) {
        _timer.stop();
        write();
        return;
    }
    // Held back until the interval since the last line is over.
    if (!_timer.isActive()) _timer.start(std::chrono::milliseconds(_interval.count() - (now - *_lineAt)));
}

void RefusalLog::flush() {
    _timer.stop();
    write();
    // Must follow write(), which sets it; unset, the next note() logs at once.
    _lineAt.reset();
}

void RefusalLog::write() {
    if (_unlogged == 0) return;
    if (_unlogged == 1)
        qDebug().noquote() << _prefix + QStringLiteral("a connection of another user refused");
    else
        qDebug().noquote() << _prefix + QStringLiteral("%1 connections of other users refused").arg(_unlogged);
    _unlogged = 0;
    _lineAt = Clock::monotonicMs();
}

} // namespace zorbel
