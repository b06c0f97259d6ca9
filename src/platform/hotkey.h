#pragma once

// System-wide keyboard shortcuts.

#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace zorbel {

class GlobalHotkey {
public:
    virtual ~GlobalHotkey() = default;
    // Registers the shortcut (such as "Ctrl+Alt+V"); on failure gives false and the reason.
    virtual bool registerHotkey(const QString &sequence, std::function<void()> onTrigger, QString *error) = 0;
    // Registers as above, for facilities that answer later; gives the reason of a failure, or an
    // empty text.
    virtual QCoro::Task<QString> bind(QString sequence, std::function<void()> onTrigger);
    // Releases every registered shortcut; on failure gives false and the reason.
    virtual bool unregisterAll(QString *error) = 0;

    // The X11 key grab when the program runs on an X display (the xcb platform); else the desktop
    // portal's GlobalShortcuts, which fails to register where the portal does not offer it.
    static std::unique_ptr<GlobalHotkey> create();
};

// Where no facility exists: registering reports that, and releasing always succeeds.
class UnavailableHotkey : public GlobalHotkey {
public:
    bool registerHotkey(const QString &sequence, std::function<void()> onTrigger, QString *error) override;
    bool unregisterAll(QString *error) override;
};

} // namespace zorbel
