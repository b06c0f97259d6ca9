import QtQuick
import QtQuick.Controls
import Zorbel

// A raised button of the theme: the brand colour, white text at 14 semi-bold, no elevation, inner
// spacing 24 across and 14 down, corner radius 12.
Button {
    id: button

    leftPadding: 24
    rightPadding: 24
    topPadding: 14
    bottomPadding: 14
    Accessible.name: text

    FocusMark { controlRadius: 12 }

    background: Rectangle {
        implicitHeight: 44
        radius: 12
        color: AppTheme.primary
        opacity: button.enabled ? (button.down ? 0.85 : 1) : 0.4
    }
    contentItem: Label {
        text: button.text
        textFormat: Text.PlainText
        color: "white"
        font.pixelSize: 14
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
