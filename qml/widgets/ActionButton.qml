import QtQuick
import QtQuick.Controls
import Zorbel

// A small icon button of a list row: the symbol in its colour inside an ink-response area with
// corner radius 8, with a tooltip when one is given. Give it its role as objectName.
ToolButton {
    id: button

    property string iconName
    property color tint: AppTheme.textSecondary
    property int iconSize: 18
    property string tip
    // What the button acts on (a row's file name), told to a screen reader after what it does.
    property string subject

    implicitWidth: iconSize + 12
    implicitHeight: iconSize + 12
    padding: 0
    topInset: 0
    bottomInset: 0
    leftInset: 0
    rightInset: 0
    Accessible.name: tip
    Accessible.description: subject
    ToolTip.visible: tip !== "" && hovered
    ToolTip.text: tip
    ToolTip.delay: 500

    FocusMark {}

    background: Rectangle {
        radius: 8
        color: button.down ? Qt.rgba(button.tint.r, button.tint.g, button.tint.b, 0.18)
             : button.hovered ? Qt.rgba(button.tint.r, button.tint.g, button.tint.b, 0.10) : "transparent"
    }
    contentItem: Icon { name: button.iconName; size: button.iconSize; color: button.tint }
}
