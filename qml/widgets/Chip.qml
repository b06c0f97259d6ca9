import QtQuick
import QtQuick.Controls
import Zorbel

// A small rounded chip: a filter or choice (checkable: selected in the brand colour with white
// text) or an information chip (not checkable). An optional icon stands before the text.
AbstractButton {
    id: chip

    property string iconName
    // The colour of a selected chip and of an information chip's text and icon.
    property color tint: AppTheme.primary

    checkable: true
    implicitHeight: 30
    implicitWidth: row.implicitWidth + leftPadding + rightPadding
    leftPadding: 12
    rightPadding: 12
    Accessible.name: text

    readonly property color _foreground: chip.checked ? "white" : (chip.checkable ? AppTheme.textSecondary : chip.tint)

    FocusMark { controlRadius: chip.height / 2 }

    background: Rectangle {
        radius: height / 2
        color: chip.checked ? chip.tint : AppTheme.card
        border.width: chip.checked ? 0 : 1
        border.color: AppTheme.border
    }

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 6
            Icon {
                visible: chip.iconName !== ""
                name: chip.iconName
                size: 14
                color: chip._foreground
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                text: chip.text
                textFormat: Text.PlainText
                font.pixelSize: 12
                font.weight: chip.checked ? Font.DemiBold : Font.Normal
                color: chip._foreground
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
