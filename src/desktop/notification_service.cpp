/*
 * Keeps one notifier for the whole process and sends toasts through it, or to the debug log when
 * the desktop has no service for them. show() awaits initialize() each time, so callers need no
 * set-up of their own, and the flag in the shared state keeps the work to the first call.
 */
#include "desktop/notification_service.h"

#include "platform/window.h"

#include <QDebug>

#include "platform/notifications.h"

namespace zorbel {

namespace {

struct State {
    std::unique_ptr<Notifier> notifier;
    bool initialised = false;
    bool available = false;
};

State &state() {
    static State s;
    return s;
}

} // namespace

void NotificationService::setNotifier(std::unique_ptr<Notifier> notifier) {
    state().notifier = std::move(notifier);
    // Makes the next initialize() ask the new notifier whether it is available; until then the old
    // answer stands.
    state().initialised = false;
}

QCoro::Task<void> NotificationService::initialize() {
    State &s = state();
    if (s.initialised) co_return;
    s.initialised = true;
    if (!s.notifier) s.notifier = Notifier::create();
    // A click on one of our notifications brings the window forward.
    if (!s.notifier->onActivated) s.notifier->onActivated = [] { MainWindow::surface(); };
    s.available = s.notifier->available();
    if (!s.available) qDebug().noquote() << QStringLiteral("Notifications: no desktop notification service; toasts go to the log");
}

QCoro::Task<void> NotificationService::show(QString title, QString body) {
    co_await initialize();
    State &s = state();
    if (!s.available) {
        qDebug().noquote() << QStringLiteral("Notification: ") + title + QStringLiteral(" — ") + body;
        co_return;
    }
    co_await s.notifier->notify(std::move(title), std::move(body));
}

} // namespace zorbel
