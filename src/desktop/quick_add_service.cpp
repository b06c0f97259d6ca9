/*
 * Binds a global shortcut and, when it fires, passes the clipboard's text to a stored receiver.
 * init() stores the receiver and resets the binding before setEnabled() does the work; the bound
 * callback starts run() as a detached task. _registered is what setEnabled() compares a request
 * with, so it must follow each bind and release.
 */
#include "desktop/quick_add_service.h"

#include <QDebug>

#include "core/async.h"
#include "desktop/mini_window_service.h"
#include "platform/clipboard.h"
#include "platform/hotkey.h"
#include "desktop/window_state_service.h"
#include "platform/window_actions.h"

namespace zorbel {

QuickAddService &QuickAddService::instance() {
    static QuickAddService service(GlobalHotkey::create());
    return service;
}

QuickAddService::QuickAddService(std::unique_ptr<GlobalHotkey> hotkey) : _hotkey(std::move(hotkey)) {}
QuickAddService::~QuickAddService() = default;

QCoro::Task<void> QuickAddService::init(bool enabled, std::function<void(QString)> receiver) {
    _receiver = std::move(receiver);
    QString ignored;
    // Has to come before setEnabled(): with _registered back to false, init(true) binds afresh,
    // while init(false) finds the state equal and returns at once.
    _hotkey->unregisterAll(&ignored);
    _registered = false;
    co_await setEnabled(enabled);
}

QCoro::Task<void> QuickAddService::setEnabled(bool enabled) {
    if (enabled == _registered) co_return;
    QString error;
    try {
        // An empty text from bind() means success. unregisterAll() may fail without a text, so one
        // is filled in, because only a non-empty error counts as failure below.
        if (enabled) error = co_await _hotkey->bind(QLatin1String(kSequence), [this]() { trigger(); });
        else if (!_hotkey->unregisterAll(&error) && error.isEmpty()) error = QStringLiteral("release failed");
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    if (!error.isEmpty()) {
        qDebug().noquote() << QStringLiteral("Quick-add shortcut could not be ") +
                                  (enabled ? QStringLiteral("registered") : QStringLiteral("released")) + QStringLiteral(": ") + error;
        _registered = false;
        co_return;
    }
    _registered = enabled;
}

void QuickAddService::trigger() { detach(run(this), QStringLiteral("quick-add")); }

QCoro::Task<void> QuickAddService::run(QuickAddService *self) {
    QString text;
    try {
        // Read before the first await, so a clipboard change during the window steps does not
        // alter what the receiver gets.
        text = Clipboard::text().trimmed();
    } catch (...) {
        // An unreadable clipboard counts as an empty one.
    }
    // Surfacing the window: each step awaited; the first failure ends them.
    try {
        co_await MiniWindowService::instance().close();
        WindowActions::current().restore();
        WindowActions::current().show();
        co_await WindowStateService::instance().ensureOnScreen();
        WindowActions::current().focus();
    } catch (const std::exception &e) {
        qDebug().noquote() << QStringLiteral("Quick-add could not surface the window: ") + QString::fromUtf8(e.what());
    }
    // Outside the try block: failing to surface the window does not lose the text.
    if (!text.isEmpty() && self->_receiver) self->_receiver(text);
}

} // namespace zorbel
