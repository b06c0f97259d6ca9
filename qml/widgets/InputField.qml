import QtQuick
import QtQuick.Controls
import Zorbel

// A text input of the theme: filled with the surface colour, the hint in the hint colour at 14,
// inner spacing 16 across and 14 down, a radius-12 outline in the border colour, 1.5 wide in the
// brand colour while focused.
TextField {
    id: field

    leftPadding: 16
    rightPadding: 16
    topPadding: 14
    bottomPadding: 14
    font.pixelSize: 14
    color: AppTheme.textPrimary
    placeholderTextColor: AppTheme.textHint
    selectionColor: AppTheme.primary
    selectedTextColor: "white"

    background: Rectangle {
        implicitWidth: 200
        radius: 12
        color: AppTheme.surface
        border.width: field.activeFocus ? 1.5 : 1
        border.color: field.activeFocus ? AppTheme.primary : AppTheme.border
    }
}
