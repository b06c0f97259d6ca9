import QtQuick
import Qt5Compat.GraphicalEffects
import Zorbel

// A progress bar with semicircle ends: the track in the border colour and, from the start edge, a
// bar of value (clamped to 0..1) times the width in the brand gradient with a faint glow. Cheap
// enough for every list row: no blur, only a rectangular glow.
Item {
    id: root

    property real value: 0
    readonly property real fraction: isNaN(value) ? 0 : Math.max(0, Math.min(1, value))
    // What the bar's progress is of (a row's file name), told to a screen reader after the figure.
    property string subject

    // Read as a progress bar with its figure: "Progress 42.5%", and its value from 0 to 1.
    readonly property real minimumValue: 0
    readonly property real maximumValue: 1
    Accessible.role: Accessible.ProgressBar
    Accessible.name: S.progressName + " " + RowTexts.percent(fraction * 100)
    Accessible.description: subject

    implicitHeight: 4
    implicitWidth: 120
    clip: true

    Rectangle {
        id: track
        anchors.fill: parent
        radius: height / 2
        color: AppTheme.border
    }

    // The glow is a shader: made only where it can be drawn (not on the software renderer).
    Loader {
        anchors.fill: bar
        active: bar.width > 0 && GraphicsInfo.api !== GraphicsInfo.Software
        sourceComponent: RectangularGlow {
            glowRadius: 3
            spread: 0
            cornerRadius: bar.radius + glowRadius
            color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.5)
        }
    }

    Rectangle {
        id: bar
        objectName: "bar"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        width: root.fraction * root.width
        visible: width > 0
        radius: height / 2
        gradient: BrandGradient {}
    }
}
