#pragma once

// Watches the clipboard every 2 s for a link. Created and owned by the download provider.

#include "core/clock.h"
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace zorbel {

class ClipboardMonitorService : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kInterval{2000};

    explicit ClipboardMonitorService(QObject *parent = nullptr);

    // Called with the whole trimmed clipboard text when it is new and holds an http(s) link.
    std::function<void(QString)> onUrl;

    // (Re)starts the check.
    void start();
    // Stops it and forgets the last text.
    void stop();
    bool isRunning() const { return _running; }

    // One check, as the timer runs it; the text source can be replaced (tests).
    void check();
    std::function<QString()> readText;

private:
    // One shot, armed again after each check: a late check (a busy machine) moves the next one
    // along, so two checks are never closer than the period.
    ClockTimer _timer;
    bool _running = false;
    QString _last;
};

} // namespace zorbel
