import QtQuick
import QtQuick.Controls

// The mini form's content: the current download's title, percent and speed.
Rectangle {
    id: mini

    property var theme: null
    property var progress: null

    color: theme ? theme.surface : "#1A1D2B"

    Column {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6

        Label {
            width: parent.width
            text: mini.progress ? mini.progress.title : ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: mini.theme ? mini.theme.text : "white"
        }
        ProgressBar {
            width: parent.width
            from: 0
            to: 100
            value: mini.progress ? mini.progress.percent : 0
        }
        Label {
            text: mini.progress ? Math.round(mini.progress.percent) + "%  " + mini.progress.speed : ""
            textFormat: Text.PlainText
            color: mini.theme ? mini.theme.textMuted : "#9AA0B4"
        }
    }
}
