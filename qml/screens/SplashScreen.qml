import QtQuick
import QtQuick.Controls

// The start screen the shell shows as its home while the mini form is off. It stays for a short
// moment and then asks to give way to the home screen (`finished`).
Rectangle {
    id: splash

    // The current theme's colours (ThemeNotifier.theme); falls back to the dark palette.
    property var theme: null
    property int holdMs: 1200
    signal finished()

    color: theme ? theme.background : "#0F111A"

    Column {
        anchors.centerIn: parent
        spacing: 16

        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Zorbel"
            textFormat: Text.PlainText
            font.pixelSize: 40
            font.bold: true
            color: splash.theme ? splash.theme.primary : "#8B7CFF"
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
