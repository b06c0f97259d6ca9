import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorbel

// A switch drawn with plain rectangles: a track and a knob with a thin rim, and no shadow. Qt
// Quick's software renderer (chosen on displays without direct rendering) draws no shader
// effects, and the style's own knob is one: there on and off would differ only by the track.
Switch {
    id: control

    FocusMark {}

    indicator: Item {
        objectName: "switchIndicator"
        implicitWidth: 38
        implicitHeight: 32
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding : control.leftPadding)
                        : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2

        Rectangle {
            objectName: "track"
            width: parent.width
            height: 14
            radius: height / 2
            y: (parent.height - height) / 2
            color: !control.enabled ? control.Material.switchDisabledTrackColor
                 : control.checked ? Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.5)
                 : control.Material.switchUncheckedTrackColor
        }

        Rectangle {
            objectName: "knob"
            x: Math.max(0, Math.min(parent.width - width, control.visualPosition * parent.width - width / 2))
            y: (parent.height - height) / 2
            width: 20
            height: 20
            radius: width / 2
            color: !control.enabled ? control.Material.switchDisabledHandleColor
                 : control.checked ? AppTheme.primary
                 : control.Material.switchUncheckedHandleColor
            // The rim stands in for the shadow: the knob stays apart from a light card.
            border.width: 1
            border.color: control.checked ? AppTheme.primaryDark : AppTheme.border

            Behavior on x {
                enabled: !control.pressed
                SmoothedAnimation { duration: 300 }
            }
        }
    }
}
