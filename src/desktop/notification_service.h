#pragma once

// Desktop toasts.

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace zorbel {

class Notifier;

class NotificationService {
public:
    // One-time set-up; later calls do nothing. Without a notification service on the desktop,
    // toasts are logged instead.
    static QCoro::Task<void> initialize();
    // Runs initialize, then shows one toast; completes once it is shown. A failure of the desktop's
    // service is passed on.
    static QCoro::Task<void> show(QString title, QString body);

    // Another notifier (tests; another desktop). Resets the set-up.
    static void setNotifier(std::unique_ptr<Notifier> notifier);
};

} // namespace zorbel
