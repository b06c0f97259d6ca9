#pragma once

// The tray icon: its menu (show, pause all, resume all, open folder, quit) and a tooltip that
// follows the running downloads without flickering.

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace zorbel {

class TrayIcon;

class TrayService {
public:
    static constexpr std::chrono::milliseconds kTooltipInterval{1500};

    static TrayService &instance();
    // A service over a given tray (tests; another desktop).
    explicit TrayService(std::unique_ptr<TrayIcon> icon);
    ~TrayService();

    // The first time only, and only when the desktop has a tray: listens to its events, sets the
    // icon, builds the menu and sets the tooltip "Zorbel".
    QCoro::Task<void> init();
    // A new tooltip text; dropped when equal to the last one or less than 1.5 s after the last
    // change. An empty text shows "Zorbel".
    void update(const QString &text);
    // Forgets the last text and shows "Zorbel".
    void idle();
    // Removes the icon; a later init sets it up again.
    QCoro::Task<void> dispose();
    // Brings the main window back: restored from minimised, shown, pulled onto a display, focused.
    QCoro::Task<void> showWindow();
    // Another tray (tests; another desktop): the old one is removed, the next init sets this one up.
    void setIcon(std::unique_ptr<TrayIcon> icon);

    bool isSetUp() const { return _setUp; }
    // The icon is up and the desktop still has a tray to show it in: a window hidden to the tray
    // can be brought back (and the program ended) from it.
    bool isShown() const;
    QString toolTip() const;
    // Runs the menu item with that key, as a click on it does.
    void trigger(const QString &key);

    std::function<void()> onPauseAll;
    std::function<void()> onResumeAll;
    std::function<void()> onOpenFolder;
    std::function<void()> onQuit;

private:
    std::unique_ptr<TrayIcon> _icon;
    bool _initialised = false;
    bool _setUp = false;
    bool _saidNoTray = false;
    QString _lastText;
    std::optional<qint64> _lastChangeMs;
};

} // namespace zorbel
