/*
 * Remembers where the main window was and puts it back on the displays that exist now. restore()
 * fits the stored rectangle or falls back to a centred default, notes whether to maximise, and
 * then starts listening to the window. From there moves and resizes restart one timer whose
 * timeout runs persist(), while a change of the maximised state is written at once.
 * applyPendingMaximize() acts on the note restore() left, so it has to run after it.
 */
#include "desktop/window_state_service.h"

#include <QDebug>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <cmath>

#include "core/async.h"
#include "core/clock.h"
#include "core/preferences.h"
#include "platform/window.h"

namespace zorbel {

namespace {

const QString kX = QStringLiteral("winX");
const QString kY = QStringLiteral("winY");
const QString kW = QStringLiteral("winW");
const QString kH = QStringLiteral("winH");
const QString kMaximized = QStringLiteral("winMaximized");

// A number stored under the key; none when missing or not a finite number.
std::optional<double> readNumber(const Preferences &prefs, const QString &key) {
    const auto text = prefs.getString(key);
    if (!text) return std::nullopt;
    bool ok = false;
    const double value = text->trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value)) return std::nullopt;
    return value;
}

bool placesItself() { return QGuiApplication::platformName() != QLatin1String("wayland"); }

// A coroutine around plain code: an exception thrown by steps is kept in the task and surfaces
// where the task is awaited.
QCoro::Task<void> runSteps(std::function<void()> steps) {
    steps();
    co_return;
}

} // namespace

WindowStateService &WindowStateService::instance() {
    static WindowStateService service;
    return service;
}

// std::clamp needs a lower bound not above the upper one, which max() ensures. With preferred 860
// and minimum 700, a screen of 1920 gives the range 700 to 1344 and so 860; 1100 gives 700 to 770
// and so 770; 600 gives 600 to 600 and so the full 600.
double WindowStateService::_fitToScreen(double preferred, double minimum, double screen) {
    const double lo = std::min(minimum, screen);
    const double hi = std::max(lo, kDefaultShare * screen);
    return std::clamp(preferred, lo, hi);
}

QSizeF WindowStateService::_defaultSize(const QSizeF &area) {
    if (!(area.width() > 0) || !(area.height() > 0)) return {kDefaultWidth, kDefaultHeight};
    return {_fitToScreen(kDefaultWidth, kMinimumWidth, area.width()), _fitToScreen(kDefaultHeight, kMinimumHeight, area.height())};
}

// The first area that qualifies wins, not the one with the largest overlap, so the order of
// workAreas matters. On an area of 1920 x 1040 at the origin, an 860 x 600 rectangle at (1700,
// 100) overlaps by 220 x 600 and moves left to 1920 - 860 = 1060; at (1800, 100) it overlaps by
// only 120 and the area is passed over.
std::optional<QRectF> WindowStateService::_fitToDisplays(const QRectF &rect, const QList<QRectF> &workAreas) {
    for (const QRectF &area : workAreas) {
        if (!(area.width() > 0) || !(area.height() > 0)) continue;
        const QRectF overlap = rect.intersected(area);
        if (overlap.width() < kOverlapWidth || overlap.height() < kOverlapHeight) continue;
        // The minimum is cut to the area's own size, so a small display gets a smaller window and
        // the clamp's bounds stay in order.
        const double width = std::clamp(rect.width(), std::min(kMinimumWidth, area.width()), area.width());
        const double height = std::clamp(rect.height(), std::min(kMinimumHeight, area.height()), area.height());
        const double left = std::clamp(rect.left(), area.left(), std::max(area.left(), area.left() + area.width() - width));
        const double top = std::clamp(rect.top(), area.top(), std::max(area.top(), area.top() + area.height() - height));
        return QRectF(left, top, width, height);
    }
    return std::nullopt;
}

std::optional<QRectF> WindowStateService::_savedRect() {
    const auto prefs = Preferences::instance();
    if (!prefs) return std::nullopt;
    const auto w = readNumber(*prefs, kW);
    const auto h = readNumber(*prefs, kH);
    const auto x = readNumber(*prefs, kX);
    const auto y = readNumber(*prefs, kY);
    // The position may be negative, as on a display left of the primary one, so only the size has
    // to be positive.
    if (!w || !h || !x || !y || !(*w > 0) || !(*h > 0)) return std::nullopt;
    // Values no display can have (a damaged or hand-edited file) count as nothing saved.
    for (double v : {*w, *h, std::abs(*x), std::abs(*y)})
        if (v > kLargestCoordinate) return std::nullopt;
    return QRectF(*x, *y, *w, *h);
}

QList<QRectF> WindowStateService::workAreas() {
    QList<QRectF> areas;
    for (QScreen *screen : QGuiApplication::screens()) {
        QRectF area = screen->availableGeometry();
        if (area.isEmpty()) area = screen->geometry();
        areas.append(area);
    }
    return areas;
}

void WindowStateService::setBounds(QWindow *window, const QRectF &bounds) {
    const QRect r = bounds.toRect();
    if (placesItself()) window->setGeometry(r);
    else window->resize(r.size());
}

void WindowStateService::applyDefault(QWindow *window) {
    QScreen *primary = QGuiApplication::primaryScreen();
    QSizeF area = primary ? QSizeF(primary->availableGeometry().size()) : QSizeF();
    if (primary && area.isEmpty()) area = primary->geometry().size();
    const QSizeF size = _defaultSize(area);
    // The size comes from the primary screen, the centre from the screen the window is on, with
    // the primary one as fallback.
    QScreen *screen = window->screen() ? window->screen() : primary;
    QRectF bounds(QPointF(0, 0), size);
    if (screen) bounds.moveCenter(QRectF(screen->availableGeometry()).center());
    setBounds(window, bounds);
}

QCoro::Task<void> WindowStateService::applyDefaultBounds() {
    if (QWindow *w = MainWindow::get()) applyDefault(w);
    co_return;
}

QCoro::Task<void> WindowStateService::restore() {
    QWindow *w = MainWindow::get();
    if (!w) co_return;
    try {
        auto steps = withTimeout(runSteps([this, w]() {
                                     const auto saved = _savedRect();
                                     const auto fit = saved ? _fitToDisplays(*saved, workAreas()) : std::nullopt;
                                     if (fit) setBounds(w, *fit);
                                     else applyDefault(w);
                                     const auto prefs = Preferences::instance();
                                     _pendingMaximize = prefs && prefs->getBool(kMaximized).value_or(false);
                                 }),
                                 kRestoreLimit, QStringLiteral("window state"));
        co_await std::move(steps);
    } catch (const std::exception &e) {
        qDebug().noquote() << QStringLiteral("Window state could not be restored: ") + QString::fromUtf8(e.what());
        try {
            applyDefault(w);
        } catch (...) {
        }
    }
    // Reached after success and failure alike. Connecting last keeps changes signalled during the
    // restore from scheduling a save.
    listen(w);
}

void WindowStateService::listen(QWindow *w) {
    // A second restore() must not connect the signals again, or each would call its slot twice.
    if (_listening) return;
    _listening = true;
    _saveTimer.setSingleShot(true);
    connect(&_saveTimer, &ClockTimer::timeout, this, &WindowStateService::persist);
    connect(w, &QWindow::xChanged, this, &WindowStateService::onWindowMoved);
    connect(w, &QWindow::yChanged, this, &WindowStateService::onWindowMoved);
    connect(w, &QWindow::widthChanged, this, &WindowStateService::onWindowResized);
    connect(w, &QWindow::heightChanged, this, &WindowStateService::onWindowResized);
    _lastStates = w->windowStates();
    connect(w, &QWindow::windowStateChanged, this, [this, w]() {
        // The whole set of states is compared with the previous one, so a window minimised while
        // still flagged as maximised does not count as unmaximised.
        const bool was = _lastStates & Qt::WindowMaximized;
        const bool is = w->windowStates() & Qt::WindowMaximized;
        _lastStates = w->windowStates();
        if (is && !was) onWindowMaximize();
        else if (was && !is) onWindowUnmaximize();
    });
}

// A drag sends a stream of signals; each restarts the timer, so the preferences are written once,
// after the last.
void WindowStateService::scheduleSave() {
    if (_suspended) return;
    _saveTimer.start(kSaveDelay);
}

void WindowStateService::onWindowMoved() { scheduleSave(); }
void WindowStateService::onWindowResized() { scheduleSave(); }

void WindowStateService::onWindowMaximize() {
    // A waiting save of the bounds is dropped, and the stored rectangle stays the last normal one.
    _saveTimer.stop();
    if (auto prefs = Preferences::instance()) {
        prefs->setBool(kMaximized, true);
        prefs->flush();
    }
}

void WindowStateService::onWindowUnmaximize() {
    _saveTimer.stop();
    if (auto prefs = Preferences::instance()) {
        prefs->setBool(kMaximized, false);
        prefs->flush();
    }
}

void WindowStateService::persist() {
    auto prefs = Preferences::instance();
    QWindow *w = MainWindow::get();
    if (_suspended || !prefs || !w) return;
    // These states have bounds of their own; storing them would overwrite the normal rectangle
    // that the next start needs.
    if (w->windowStates() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)) return;
    const QRect bounds = w->geometry();
    if (bounds.width() <= 0 || bounds.height() <= 0) return;
    prefs->setString(kX, QString::number(bounds.x()));
    prefs->setString(kY, QString::number(bounds.y()));
    prefs->setString(kW, QString::number(bounds.width()));
    prefs->setString(kH, QString::number(bounds.height()));
    prefs->flush();
}

QCoro::Task<void> WindowStateService::flush() {
    _saveTimer.stop();
    persist();
    co_return;
}

// The waiting save is cancelled too, and resume() does not bring it back: the next move or resize
// schedules a new one.
void WindowStateService::suspend() {
    _suspended = true;
    _saveTimer.stop();
}

void WindowStateService::resume() { _suspended = false; }

QCoro::Task<void> WindowStateService::applyPendingMaximize() {
    if (!_pendingMaximize) co_return;
    // Cleared before use, so one restore() leads to at most one maximising.
    _pendingMaximize = false;
    if (QWindow *w = MainWindow::get()) w->showMaximized();
}

QCoro::Task<void> WindowStateService::ensureOnScreen() {
    try {
        QWindow *w = MainWindow::get();
        if (!w || (w->windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen))) co_return;
        const QRectF bounds = w->geometry();
        if (bounds.width() <= 0 || bounds.height() <= 0) {
            applyDefault(w);
            co_return;
        }
        // Gives none when no display shows enough of the window, for example after its screen was
        // unplugged; bounds that already fit are left alone.
        const auto fit = _fitToDisplays(bounds, workAreas());
        if (!fit) applyDefault(w);
        else if (*fit != bounds) setBounds(w, *fit);
    } catch (...) {
    }
}

} // namespace zorbel
