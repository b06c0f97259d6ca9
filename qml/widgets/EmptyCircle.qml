import QtQuick
import Zorbel

// The 80-px circle of the empty views: a gradient from the brand colour at 15 % to the light teal
// at 8 % (diagonal, or left to right), a thin border at 60 %, and an icon in its middle.
Item {
    id: circle
    property string iconName
    property bool diagonal: true

    implicitWidth: 80
    implicitHeight: 80

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        // A circle turned by 45 degrees draws its left-to-right gradient along the diagonal.
        rotation: circle.diagonal ? 45 : 0
        border.width: 1
        border.color: Qt.rgba(AppTheme.border.r, AppTheme.border.g, AppTheme.border.b, 0.6)
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.15) }
            GradientStop { position: 1; color: Qt.rgba(AppTheme.accent.r, AppTheme.accent.g, AppTheme.accent.b, 0.08) }
        }
    }
    Icon {
        anchors.centerIn: parent
        name: circle.iconName
        size: 36
        color: AppTheme.primary
    }
}
