#pragma once

// Saves the main window's bounds (300 ms after the last move or resize) and restores them at start.

#include <QObject>
#include <QRect>
#include <QTimer>

#include <qcoro/qcorotask.h>

class QWindow;

namespace zorbel {

class WindowStateService : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kPrefsKey = "window_bounds";
    static constexpr std::chrono::milliseconds kSaveDelay{300};
    static constexpr int kDefaultWidth = 860;
    static constexpr int kDefaultHeight = 600;

    static WindowStateService &instance();

    // Restores the saved bounds (or, when that fails, the default ones, with the log line
    // "Window state could not be restored: ..."), then follows the window's moves and resizes.
    QCoro::Task<void> restore();
    // Maximises once when the restored state said so.
    QCoro::Task<void> applyPendingMaximize();
    // Cancels a pending save and writes the bounds now.
    QCoro::Task<void> flush();
    // Moves a normal window back onto a display, or to the default bounds when none fits.
    QCoro::Task<void> ensureOnScreen();

private:
    void listen(QWindow *w);
    void save();
    static void applyDefault(QWindow *w);

    QTimer _saveTimer;
    bool _pendingMaximize = false;
    bool _listening = false;
};

} // namespace zorbel
