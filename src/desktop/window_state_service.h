#pragma once

// Window placement memory: the main window's normal bounds are saved 300 ms after the last move or
// resize ("winX", "winY", "winW", "winH", real numbers) and its maximised state when it changes
// ("winMaximized"); at start the saved rectangle is fitted to the displays that exist now, and
// whenever the window is brought back it is pulled into a display's work area.
//
// The fitting rules are pure functions over rectangles, so any display layout can be tested. Under
// Wayland a window cannot place itself: only its size and maximised state are applied there.

#include "core/clock.h"
#include <QList>
#include <QObject>
#include <QRectF>
#include <QSizeF>
#include <QTimer>

#include <optional>

#include <qcoro/qcorotask.h>

class QWindow;

namespace zorbel {

class WindowStateService : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kSaveDelay{300};
    static constexpr std::chrono::milliseconds kRestoreLimit{3000};
    static constexpr std::chrono::milliseconds kDefaultLimit{2000};
    static constexpr double kDefaultWidth = 860;
    static constexpr double kDefaultHeight = 600;
    static constexpr double kMinimumWidth = 700;
    static constexpr double kMinimumHeight = 500;
    static constexpr double kOverlapWidth = 160;
    static constexpr double kOverlapHeight = 40;
    static constexpr double kDefaultShare = 0.7;
    // Saved numbers beyond this many pixels are no window of any display.
    static constexpr double kLargestCoordinate = 1e6;

    static WindowStateService &instance();

    QCoro::Task<void> restore();
    QCoro::Task<void> applyPendingMaximize();
    QCoro::Task<void> ensureOnScreen();
    QCoro::Task<void> applyDefaultBounds();
    QCoro::Task<void> flush();
    void suspend();
    void resume();

    void onWindowMoved();
    void onWindowResized();
    void onWindowMaximize();
    void onWindowUnmaximize();

    // The rectangle fitted to the first work area it overlaps by 160 x 40; none when none does.
    static std::optional<QRectF> _fitToDisplays(const QRectF &rect, const QList<QRectF> &workAreas);
    // fit(preferred, minimum, screen): preferred bounded to min(minimum, screen) .. max(that, 0.7 screen).
    static double _fitToScreen(double preferred, double minimum, double screen);
    // The default size for a primary display's work area (860 x 600 when it has no size).
    static QSizeF _defaultSize(const QSizeF &primaryArea);
    // The saved rectangle from the preferences: none unless all four numbers are finite, within
    // reach of a display, and the size is positive.
    static std::optional<QRectF> _savedRect();

private:
    WindowStateService() = default;
    void listen(QWindow *window);
    void scheduleSave();
    void persist();
    static QList<QRectF> workAreas();
    static void setBounds(QWindow *window, const QRectF &bounds);
    void applyDefault(QWindow *window);

    ClockTimer _saveTimer;
    bool _suspended = false;
    bool _pendingMaximize = false;
    bool _listening = false;
    Qt::WindowStates _lastStates = Qt::WindowNoState;
};

} // namespace zorbel
