import QtQuick
import QtQuick.Controls
import Zorbel

// A row's status badge: a small pill with an icon and a bold text, both in the badge colour, on
// the badge colour at 12% with a border of it at 25%.
Rectangle {
    id: badge
    objectName: "badge"

    property color tint: AppTheme.primary
    property string iconName
    property string text

    implicitWidth: row.implicitWidth + 14
    implicitHeight: 20
    radius: height / 2
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
    border.width: 1
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.25)

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 3
        Icon {
            name: badge.iconName
            size: 11
            color: badge.tint
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            text: badge.text
            textFormat: Text.PlainText
            font.pixelSize: 10
            font.bold: true
            color: badge.tint
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
