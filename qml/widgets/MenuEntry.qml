import QtQuick
import QtQuick.Controls
import Zorbel

// One entry of a ZorbelMenu: 48 high, a 16-px icon and a 14-px label, both in the entry's colour.
// Give it the entry's id as objectName.
MenuItem {
    id: entry

    property string iconName
    property color entryColor: AppTheme.textPrimary

    implicitHeight: 48
    leftPadding: 16
    rightPadding: 16

    background: Rectangle {
        color: entry.highlighted ? Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.12)
                                 : "transparent"
    }

    contentItem: Row {
        spacing: 12
        Icon {
            visible: entry.iconName !== ""
            name: entry.iconName
            size: 16
            color: entry.entryColor
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            text: entry.text
            textFormat: Text.PlainText
            font.pixelSize: 14
            color: entry.entryColor
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
