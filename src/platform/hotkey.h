#pragma once

// System-wide keyboard shortcuts.

#include <QString>

#include <functional>
#include <memory>

namespace zorbel {

class GlobalHotkey {
public:
    virtual ~GlobalHotkey() = default;
    // Registers the shortcut (such as "Ctrl+Alt+V"); on failure gives false and the reason.
    virtual bool registerHotkey(const QString &sequence, std::function<void()> onTrigger, QString *error) = 0;
    // Releases every registered shortcut; on failure gives false and the reason.
    virtual bool unregisterAll(QString *error) = 0;

    // The X11 key grab when the program runs on an X display (the xcb platform); otherwise one that
    // cannot register.
    static std::unique_ptr<GlobalHotkey> create();
};

// Where the program has no X display to grab keys on: registering reports that, and releasing
// always succeeds.
class UnavailableHotkey : public GlobalHotkey {
public:
    bool registerHotkey(const QString &sequence, std::function<void()> onTrigger, QString *error) override;
    bool unregisterAll(QString *error) override;
};

} // namespace zorbel
