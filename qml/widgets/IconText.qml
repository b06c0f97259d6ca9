import QtQuick
import QtQuick.Controls
import Zorbel

// An icon and a text side by side, white by default: the content of a GradientButton. Its size is
// its content's, so the button can centre it.
Item {
    id: root
    property string iconName
    property string text
    property color color: "white"
    property int iconSize: 20

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight
    width: implicitWidth
    height: implicitHeight

    Row {
        id: row
        spacing: 8
        Icon { name: root.iconName; size: root.iconSize; color: root.color; anchors.verticalCenter: parent.verticalCenter }
        Label {
            text: root.text
            textFormat: Text.PlainText
            color: root.color
            font.pixelSize: 14
            font.weight: Font.DemiBold
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
