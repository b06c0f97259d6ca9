import QtQuick
import QtQuick.Controls
import Zorbel

// An outlined button: a 1-px border and the text and icon in one colour (the brand colour unless
// told otherwise), on no fill.
Button {
    id: button
    property string iconName
    property color tint: AppTheme.primary

    implicitHeight: 44
    leftPadding: 16
    rightPadding: 16
    topPadding: 0
    bottomPadding: 0
    flat: true
    Accessible.name: text

    FocusMark { controlRadius: 12 }

    background: Rectangle {
        radius: 12
        color: button.down ? Qt.rgba(button.tint.r, button.tint.g, button.tint.b, 0.12) : "transparent"
        border.width: 1
        border.color: Qt.rgba(button.tint.r, button.tint.g, button.tint.b, button.enabled ? 0.7 : 0.3)
    }
    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        opacity: button.enabled ? 1 : 0.45
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            Icon {
                visible: button.iconName !== ""
                name: button.iconName
                size: 18
                color: button.tint
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                visible: button.text !== ""
                text: button.text
                textFormat: Text.PlainText
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: button.tint
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
