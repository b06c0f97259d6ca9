import QtQuick
import QtQuick.Controls
import Zorbel

// A tool button whose hover and press shade is a rounded rectangle inside the button itself. The
// style's ripple is a circle that spreads well past a small button with OpenGL, and a light grey
// block on the software renderer.
ToolButton {
    id: button

    // The colour the shade is made from (faintly).
    property color shade: AppTheme.textSecondary
    property real shadeRadius: 8

    FocusMark { controlRadius: button.shadeRadius }

    background: Rectangle {
        objectName: "shade"
        implicitWidth: 32
        implicitHeight: 32
        radius: button.shadeRadius
        color: button.down ? Qt.rgba(button.shade.r, button.shade.g, button.shade.b, 0.18)
             : button.hovered || button.visualFocus ? Qt.rgba(button.shade.r, button.shade.g, button.shade.b, 0.10)
             : "transparent"
    }
}
