/*
 * Holds one replaceable set of window actions for the process, whose default versions look the
 * main window up afresh on each call.
 */
#include "platform/window_actions.h"

#include "platform/window.h"

namespace zorbel {

namespace {

std::unique_ptr<WindowActions> &slot() {
    static std::unique_ptr<WindowActions> actions;
    return actions;
}

} // namespace

WindowActions &WindowActions::current() {
    // An empty slot is filled on demand, which is how set(nullptr) brings the defaults back. A
    // reference returned earlier dangles after set().
    if (!slot()) slot() = std::make_unique<WindowActions>();
    return *slot();
}

void WindowActions::set(std::unique_ptr<WindowActions> actions) { slot() = std::move(actions); }

void WindowActions::restore() {
    QWindow *w = MainWindow::get();
    if (w && (w->windowStates() & Qt::WindowMinimized)) w->setWindowStates(w->windowStates() & ~Qt::WindowMinimized);
}

void WindowActions::show() {
    if (QWindow *w = MainWindow::get()) w->show();
}

void WindowActions::setAlwaysOnTop(bool on) {
    if (QWindow *w = MainWindow::get()) w->setFlag(Qt::WindowStaysOnTopHint, on);
}

void WindowActions::focus() {
    if (QWindow *w = MainWindow::get()) {
        w->raise();
        w->requestActivate();
    }
}

} // namespace zorbel
