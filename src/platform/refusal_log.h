#pragma once

// The refusals of other users' connections (to the bridge, to the single-instance socket): every one
// counted, written as at most one log line a minute with the number held back since the last, so a
// flood of them never floods the log.

#include "core/clock.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

namespace zorbel {

class RefusalLog : public QObject {
public:
    // `prefix` goes before each line ("Browser bridge: ").
    explicit RefusalLog(QString prefix, std::chrono::milliseconds interval = std::chrono::minutes(1), QObject *parent = nullptr);

    void note();
    // Writes what is held back now, and starts the next line's interval afresh.
    void flush();
    quint64 total() const { return _total; }
    void resetTotal() { _total = 0; }

private:
    void write();

    QString _prefix;
    std::chrono::milliseconds _interval;
    quint64 _total = 0;
    quint64 _unlogged = 0;
    std::optional<qint64> _lineAt; // monotonic ms of the last line
    ClockTimer _timer;             // writes what was held back since that line
};

} // namespace zorbel
