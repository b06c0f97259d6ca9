#include "desktop/mini_window_service.h"

#include <QDebug>
#include <QGuiApplication>
#include <QScreen>

#include "platform/window.h"

namespace zorbel {

MiniWindowService &MiniWindowService::instance() {
    static MiniWindowService service;
    return service;
}

QCoro::Task<void> MiniWindowService::show() {
    QCoro::Task<void> step = _changes.run([this]() { return doShow(this); });
    co_await std::move(step);
}

QCoro::Task<void> MiniWindowService::close() {
    QCoro::Task<void> step = _changes.run([this]() { return doClose(this); });
    co_await std::move(step);
}

QCoro::Task<void> MiniWindowService::doShow(MiniWindowService *self) {
    if (self->_visible) co_return;
    if (QWindow *w = MainWindow::get()) {
        self->_savedBounds = w->geometry();
        self->_savedMinimum = w->minimumSize();
        self->_savedFlags = w->flags();
        w->setMinimumSize(QSize(kWidth, kHeight));
        w->setFlags(self->_savedFlags | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        QRect area = w->screen() ? w->screen()->availableGeometry() : QRect(0, 0, 1280, 800);
        w->setGeometry(area.right() - kWidth - 24, area.bottom() - kHeight - 24, kWidth, kHeight);
        w->showNormal();
    }
    self->_visible = true;
    emit self->visibleChanged();
}

QCoro::Task<void> MiniWindowService::doClose(MiniWindowService *self) {
    if (!self->_visible) co_return;
    self->_visible = false;
    emit self->visibleChanged();
    QWindow *w = MainWindow::get();
    if (!w) co_return;
    // Each step on its own: one that fails does not keep the window from coming back.
    auto guarded = [](const char *what, const std::function<void()> &step) {
        try {
            step();
        } catch (const std::exception &e) {
            qDebug().noquote() << QStringLiteral("Mini window: ") + QLatin1String(what) + QStringLiteral(" failed — ") +
                                      QString::fromUtf8(e.what());
        }
    };
    guarded("frame", [&]() { w->setFlags(self->_savedFlags); });
    guarded("minimum size", [&]() { w->setMinimumSize(self->_savedMinimum); });
    guarded("bounds", [&]() {
        if (self->_savedBounds) w->setGeometry(*self->_savedBounds);
    });
    guarded("show", [&]() { w->show(); });
    guarded("focus", [&]() { MainWindow::surface(); });
}

void MiniWindowService::update(const QString &id, bool paused, const QString &speed, const QString &title, double percent) {
    if (!_visible) return;
    MiniProgress next{id, title, percent, speed, paused};
    if (next == _progress) return;
    _progress = next;
    emit progressChanged();
}

} // namespace zorbel
