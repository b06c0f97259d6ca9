#include "desktop/window_state_service.h"

#include <QDebug>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "core/clock.h"
#include "core/json.h"
#include "core/preferences.h"
#include "platform/window.h"

namespace zorbel {

WindowStateService &WindowStateService::instance() {
    static WindowStateService service;
    return service;
}

void WindowStateService::applyDefault(QWindow *w) {
    QRect area = w->screen() ? w->screen()->availableGeometry() : QRect(0, 0, kDefaultWidth, kDefaultHeight);
    QRect bounds(0, 0, kDefaultWidth, kDefaultHeight);
    bounds.moveCenter(area.center());
    w->setGeometry(bounds);
}

QCoro::Task<void> WindowStateService::restore() {
    QWindow *w = MainWindow::get();
    if (!w) co_return;
    try {
        const auto stored = Preferences::instance()->getString(QLatin1String(kPrefsKey));
        if (stored) {
            const Json doc = json::parse(stored->toUtf8());
            if (!doc.is_object()) throw JsonTypeError(QStringLiteral("the saved window state is not an object"));
            const QRect bounds(int(json::integer(doc, "x")), int(json::integer(doc, "y")), int(json::integer(doc, "width")),
                               int(json::integer(doc, "height")));
            if (bounds.width() <= 0 || bounds.height() <= 0) throw JsonTypeError(QStringLiteral("the saved window has no size"));
            w->setGeometry(bounds);
            _pendingMaximize = json::boolean(doc, "maximized");
        }
    } catch (const std::exception &e) {
        qDebug().noquote() << QStringLiteral("Window state could not be restored: ") + QString::fromUtf8(e.what());
        try {
            applyDefault(w);
        } catch (...) {
        }
    }
    listen(w);
}

void WindowStateService::listen(QWindow *w) {
    if (_listening) return;
    _listening = true;
    _saveTimer.setSingleShot(true);
    connect(&_saveTimer, &QTimer::timeout, this, &WindowStateService::save);
    auto later = [this]() { Clock::startTimer(_saveTimer, kSaveDelay); };
    connect(w, &QWindow::xChanged, this, later);
    connect(w, &QWindow::yChanged, this, later);
    connect(w, &QWindow::widthChanged, this, later);
    connect(w, &QWindow::heightChanged, this, later);
    connect(w, &QWindow::windowStateChanged, this, later);
}

QCoro::Task<void> WindowStateService::applyPendingMaximize() {
    if (!_pendingMaximize) co_return;
    _pendingMaximize = false;
    if (QWindow *w = MainWindow::get()) w->showMaximized();
}

QCoro::Task<void> WindowStateService::flush() {
    _saveTimer.stop();
    save();
    co_return;
}

void WindowStateService::save() {
    QWindow *w = MainWindow::get();
    if (!w) return;
    const bool maximized = w->windowStates() & Qt::WindowMaximized;
    // A maximised window keeps the bounds it had before, so that un-maximising goes back there.
    Json doc = Json::object();
    auto prefs = Preferences::instance();
    QRect bounds = w->geometry();
    if (maximized) {
        if (const auto old = prefs->getString(QLatin1String(kPrefsKey))) {
            try {
                const Json prev = json::parse(old->toUtf8());
                bounds = QRect(int(json::integer(prev, "x")), int(json::integer(prev, "y")), int(json::integer(prev, "width")),
                               int(json::integer(prev, "height")));
            } catch (const std::exception &) {
            }
        }
    }
    doc["x"] = bounds.x();
    doc["y"] = bounds.y();
    doc["width"] = bounds.width();
    doc["height"] = bounds.height();
    doc["maximized"] = maximized;
    prefs->setString(QLatin1String(kPrefsKey), QString::fromUtf8(json::dump(doc)));
    prefs->flush();
}

QCoro::Task<void> WindowStateService::ensureOnScreen() {
    QWindow *w = MainWindow::get();
    if (!w || (w->windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen))) co_return;
    try {
        const QRect g = w->geometry();
        bool fits = false;
        for (QScreen *s : QGuiApplication::screens())
            if (s->availableGeometry().intersects(g)) fits = true;
        if (g.isEmpty() || !fits) applyDefault(w);
    } catch (...) {
    }
}

} // namespace zorbel
