#pragma once

// What the program asks of the desktop's window manager for the main window when it brings it
// forward: each action may fail (it throws), and each does nothing while there is no main window.

#include <memory>

namespace zorbel {

class WindowActions {
public:
    virtual ~WindowActions() = default;

    // Back from minimised.
    virtual void restore();
    virtual void show();
    virtual void setAlwaysOnTop(bool on);
    // Raises the window and asks for the keyboard focus.
    virtual void focus();

    // The process-wide actions (these, on MainWindow::get()).
    static WindowActions &current();
    // Replaces them (another desktop; tests); null puts these back.
    static void set(std::unique_ptr<WindowActions> actions);
};

} // namespace zorbel
