/*
 * Keeps one process-wide weak pointer to the main window, and searches the top-level windows when
 * it is unset or its window has been destroyed.
 */
#include "platform/window.h"

#include <QGuiApplication>

namespace zorbel {

namespace {
QPointer<QWindow> &slot() {
    static QPointer<QWindow> w;
    return w;
}
} // namespace

void MainWindow::set(QWindow *window) { slot() = window; }

QWindow *MainWindow::get() {
    if (slot()) return slot();
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) return nullptr;
    for (QWindow *w : QGuiApplication::topLevelWindows())
        if (!w->transientParent()) return w;
    return nullptr;
}

void MainWindow::surface() {
    QWindow *w = get();
    if (!w) return;
    // Only the minimised bit is cleared, so a maximised window comes back maximised.
    if (w->windowStates() & Qt::WindowMinimized) w->setWindowStates(w->windowStates() & ~Qt::WindowMinimized);
    w->show();
    w->raise();
    w->requestActivate();
}

} // namespace zorbel
