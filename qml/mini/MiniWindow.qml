import QtQuick
import QtQuick.Controls
import Zorbel

// The mini form's content: the current download's title, percent and speed.
Rectangle {
    id: mini

    property var progress: null

    color: AppTheme.surface

    Column {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6

        PlainLabel {
            width: parent.width
            text: mini.progress ? mini.progress.title : ""
            elide: Text.ElideRight
        }
        GradientProgressBar {
            width: parent.width
            height: 4
            value: mini.progress ? mini.progress.percent / 100 : 0
        }
        PlainLabel {
            text: mini.progress ? Math.round(mini.progress.percent) + "%  " + mini.progress.speed : ""
            color: AppTheme.textSecondary
        }
    }
}
