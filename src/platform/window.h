#pragma once

// The program's main window as the desktop services see it.

#include <QPointer>
#include <QWindow>

namespace zorbel {

class MainWindow {
public:
    // Set by the shell once its window exists.
    static void set(QWindow *window);
    // The window set above; else the first top-level window without a parent; else null.
    static QWindow *get();
    // Shows the window, restores it when minimised, raises and focuses it. Nothing without one.
    static void surface();
};

} // namespace zorbel
