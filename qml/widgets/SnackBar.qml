import QtQuick
import QtQuick.Controls
import Zorbel

// The floating notice of the window: shows Notices.currentText at the bottom, centred, on the card
// colour, for as long as Notices holds it.
Popup {
    id: bar
    objectName: "snackBar"

    parent: Overlay.overlay
    visible: Notices.showing
    modal: false
    focus: false
    closePolicy: Popup.NoAutoClose
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? parent.height - height - 24 : 0
    width: parent ? Math.min(implicitWidth, parent.width - 32) : implicitWidth
    padding: 14
    leftPadding: 18
    rightPadding: 18

    background: Rectangle {
        radius: 10
        color: AppTheme.card
        border.width: 1
        border.color: AppTheme.border
    }

    contentItem: PlainLabel {
        objectName: "snackText"
        text: Notices.currentText
        wrapMode: Text.Wrap
        font.pixelSize: 14
    }
}
