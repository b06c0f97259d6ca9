#pragma once

// The ends of the process that the system asks for: SIGTERM (the session ending, a service manager,
// `kill`), SIGINT and SIGHUP. A signal only writes one byte to a socket; the event loop reads it and
// emits requested(), so the program ends through its own quit steps (the history written) instead
// of being cut off.

#include <QObject>

class QSocketNotifier;

namespace zorbel {

class TerminationRequests : public QObject {
    Q_OBJECT
public:
    // Catches the three signals from now on; at most one object per process.
    explicit TerminationRequests(QObject *parent = nullptr);
    // Puts the default handling of the signals back.
    ~TerminationRequests() override;

    bool active() const { return _notifier != nullptr; }

Q_SIGNALS:
    void requested(int signalNumber);

private:
    QSocketNotifier *_notifier = nullptr;
};

} // namespace zorbel
