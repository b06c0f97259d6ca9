/*
 * Reshapes the main window into a small strip and back, as a sequence of named steps whose
 * failures are logged and passed over. show() and close() put doShow and doClose on one serial
 * chain, so a close asked for during a show waits for its end and the two never interleave.
 * _active is set from the first step of the show to the last of the close, while _visible, which
 * bindings follow, is set only once the strip is ready and cleared before it is taken apart.
 */
#include "desktop/mini_window_service.h"

#include "core/async.h"

#include <QDebug>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "desktop/window_state_service.h"
#include "platform/window.h"
#include "platform/window_actions.h"

namespace zorbel {

namespace {

// Takes the action by value, so the coroutine keeps its own copy and does not depend on the
// caller's.
QCoro::Task<void> runNow(std::function<void()> action) {
    action();
    co_return;
}

// The work area of the screen the window is on (else the primary one).
QRect workArea(QWindow *w) {
    QScreen *screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

} // namespace

MiniWindowService &MiniWindowService::instance() {
    static MiniWindowService service;
    return service;
}

QCoro::Task<void> MiniWindowService::show() {
    QCoro::Task<void> change = _changes.run([this]() { return doShow(this); });
    co_await std::move(change);
}

void MiniWindowService::restore() { detach(close(), QStringLiteral("mini window restore")); }

QCoro::Task<void> MiniWindowService::close() {
    QCoro::Task<void> change = _changes.run([this]() { return doClose(this); });
    co_await std::move(change);
}

QCoro::Task<void> MiniWindowService::step(QString name, std::function<QCoro::Task<void>()> action) {
    try {
        co_await action();
    } catch (const std::exception &e) {
        qDebug().noquote() << QStringLiteral("mini window: ") + name + QStringLiteral(" failed — ") + QString::fromUtf8(e.what());
    } catch (...) {
        qDebug().noquote() << QStringLiteral("mini window: ") + name + QStringLiteral(" failed — unknown error");
    }
}

// Wraps a plain action as a task for the overload above, so that what it throws is caught and
// logged there too.
QCoro::Task<void> MiniWindowService::step(QString name, std::function<void()> action) {
    co_await step(std::move(name), std::function<QCoro::Task<void>()>([action]() { return runNow(action); }));
}

void MiniWindowService::setVisible(bool visible) {
    if (_visible == visible) return;
    _visible = visible;
    emit visibleChanged();
}

QCoro::Task<void> MiniWindowService::doShow(MiniWindowService *self) {
    // A repeated show ends here: running on would save the strip's own geometry as the bounds of
    // the full window.
    if (self->_visible && self->_active) co_return;
    self->_active = true;
    // Stays suspended for as long as the mini form lasts; the matching resume() is the last act of
    // doClose.
    WindowStateService::instance().suspend();
    using Action = std::function<void()>;
    co_await step(QStringLiteral("bounds"), Action([self]() {
        if (QWindow *w = MainWindow::get()) self->_savedBounds = w->geometry();
    }));
    co_await step(QStringLiteral("strip"), Action([]() {
        if (QWindow *w = MainWindow::get()) w->setFlag(Qt::FramelessWindowHint, true);
    }));
    // The minimum comes down before the resize, since the full minimum of 700 x 500 could
    // otherwise keep the window from shrinking to 320 x 120.
    co_await step(QStringLiteral("minsize"), Action([]() {
        if (QWindow *w = MainWindow::get()) w->setMinimumSize(QSize(kWidth, kHeight));
    }));
    co_await step(QStringLiteral("size"), Action([]() {
        if (QWindow *w = MainWindow::get()) w->resize(kWidth, kHeight);
    }));
    co_await step(QStringLiteral("ontop"), Action([]() { WindowActions::current().setAlwaysOnTop(true); }));
    co_await step(QStringLiteral("align"), Action([]() {
        QWindow *w = MainWindow::get();
        if (!w) return;
        const QRect area = workArea(w);
        if (area.isEmpty()) return;
        // On a work area of 1920 x 1040 at (0, 0) the strip's top left corner lands at (1600,
        // 920).
        w->setPosition(area.x() + area.width() - kWidth, area.y() + area.height() - kHeight);
    }));
    co_await step(QStringLiteral("show"), Action([]() {
        WindowActions::current().restore();
        WindowActions::current().show();
    }));
    self->setVisible(true);
}

QCoro::Task<void> MiniWindowService::doClose(MiniWindowService *self) {
    if (!self->_visible && !self->_active) co_return;
    self->setVisible(false);
    // With _visible already off, update() ignores new figures, so the progress cleared here stays
    // empty until the next show.
    if (self->_progress) {
        self->_progress.reset();
        emit self->progressChanged();
    }
    using Action = std::function<void()>;
    using AsyncAction = std::function<QCoro::Task<void>()>;
    co_await step(QStringLiteral("untop"), Action([]() { WindowActions::current().setAlwaysOnTop(false); }));
    co_await step(QStringLiteral("restore frame"), Action([]() {
        if (QWindow *w = MainWindow::get()) w->setFlag(Qt::FramelessWindowHint, false);
    }));
    co_await step(QStringLiteral("minsize"), Action([]() {
        if (QWindow *w = MainWindow::get()) w->setMinimumSize(QSize(kFullMinimumWidth, kFullMinimumHeight));
    }));
    co_await step(QStringLiteral("bounds"), AsyncAction([self]() -> QCoro::Task<void> {
        // Nothing is saved if there was no main window when the mini form began; the default
        // bounds are used then.
        if (!self->_savedBounds) return WindowStateService::instance().applyDefaultBounds();
        const QRect saved = *self->_savedBounds;
        return runNow([saved]() {
            if (QWindow *w = MainWindow::get()) w->setGeometry(saved);
        });
    }));
    co_await step(QStringLiteral("show"), Action([]() {
        WindowActions::current().restore();
        WindowActions::current().show();
    }));
    co_await step(QStringLiteral("onscreen"), AsyncAction([]() { return WindowStateService::instance().ensureOnScreen(); }));
    co_await step(QStringLiteral("focus"), Action([]() { WindowActions::current().focus(); }));
    // Reached even when steps above failed, so a later show starts afresh.
    self->_active = false;
    WindowStateService::instance().resume();
}

void MiniWindowService::update(const QString &id, bool paused, const QString &speed, const QString &title, double percent) {
    if (!_visible) return;
    MiniProgress next{id, title, percent, speed, paused};
    // Equal figures end here, so bindings are not woken for nothing.
    if (_progress == next) return;
    _progress = next;
    emit progressChanged();
}

} // namespace zorbel
