#include "desktop/quick_add_service.h"

#include <QDebug>

#include "core/async.h"
#include "desktop/mini_window_service.h"
#include "platform/clipboard.h"
#include "platform/hotkey.h"
#include "platform/window.h"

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
    _hotkey->unregisterAll(&ignored);
    _registered = false;
    if (enabled) setEnabled(true);
    co_return;
}

void QuickAddService::setEnabled(bool enabled) {
    if (enabled == _registered) return;
    QString error;
    const bool ok = enabled ? _hotkey->registerHotkey(QLatin1String(kSequence), [this]() { trigger(); }, &error)
                            : _hotkey->unregisterAll(&error);
    if (!ok) {
        qDebug().noquote() << QStringLiteral("Quick-add shortcut could not be ") +
                                  (enabled ? QStringLiteral("registered") : QStringLiteral("released")) + QStringLiteral(": ") + error;
        _registered = false;
        return;
    }
    _registered = enabled;
}

void QuickAddService::trigger() {
    const QString text = Clipboard::text().trimmed();
    try {
        detach(MiniWindowService::instance().close(), QStringLiteral("quick-add mini window close"));
        MainWindow::surface();
    } catch (const std::exception &e) {
        qDebug().noquote() << QStringLiteral("Quick-add could not surface the window: ") + QString::fromUtf8(e.what());
    }
    if (!text.isEmpty() && _receiver) _receiver(text);
}

} // namespace zorbel
