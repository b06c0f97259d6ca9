import QtQuick
import QtQuick.Controls
import Zorbel

// The start screen the shell shows as its home while the mini form is off. It stays for a short
// moment and then asks to give way to the home screen (`finished`).
Rectangle {
    id: splash

    property int holdMs: 1200
    signal finished()

    color: AppTheme.bg

    Column {
        anchors.centerIn: parent
        spacing: 16

        ZorbelLogo {
            anchors.horizontalCenter: parent.horizontalCenter
            size: 68
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Zorbel"
            textFormat: Text.PlainText
            font.pixelSize: 40
            font.bold: true
            color: AppTheme.primary
        }
        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            running: true
        }
    }

    Timer {
        interval: splash.holdMs
        running: true
        onTriggered: splash.finished()
    }
}
