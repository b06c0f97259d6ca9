#include "platform/hotkey.h"

namespace zorbel {

std::unique_ptr<GlobalHotkey> GlobalHotkey::create() { return std::make_unique<UnavailableHotkey>(); }

bool UnavailableHotkey::registerHotkey(const QString &, std::function<void()>, QString *error) {
    if (error) *error = QStringLiteral("system-wide shortcuts are not available on this desktop");
    return false;
}

bool UnavailableHotkey::unregisterAll(QString *) { return true; }

} // namespace zorbel
