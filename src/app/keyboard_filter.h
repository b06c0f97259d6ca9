#pragma once

// The window's keyboard rules that Qt Quick does not give by itself, for every window, popup and
// dialog of the program (one filter on the application):
// - Enter presses the focused button, as Space does (Qt Quick's buttons take only Space).
// - Tab and Backtab inside a screen that sets its own order (an item with `ownsTabOrder: true`
//   and a function `moveFocus(forward)` returning whether it moved the focus) follow that order:
//   the focused control would otherwise take Tab itself and follow the item tree.
// - Up and Down on a button of a list's row go to the button at its place in the next row.
// - The focus stays on a control: when the focused button of a list's row (or of a popup) goes,
//   the one in its place takes it; a focus the keyboard moved draws its mark.

#include <QObject>

namespace zorbel {

class KeyboardFilter : public QObject {
    Q_OBJECT
public:
    // Installs the one filter on the running application (later calls do nothing).
    static void install();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

} // namespace zorbel
