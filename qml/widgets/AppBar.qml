import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// The theme's app bar of a pushed page: its own background (not the surface colour), no
// elevation, the foreground in the main text colour and the title in the brand colour, 16, bold,
// letter spacing 0.2. A back button shows when backAction is given.
ToolBar {
    id: bar

    property string title
    // The function run by the back button, or null for none.
    property var backAction: null

    implicitHeight: 52
    background: Rectangle {
        color: AppTheme.appBar
        Behavior on color { ColorAnimation { duration: 200 } }
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 12
        spacing: 4
        FlatToolButton {
            objectName: "back"
            Accessible.name: S.back
            visible: typeof bar.backAction === "function"
            contentItem: Icon { name: "arrow_back"; color: AppTheme.textPrimary; mirror: true }
            onClicked: bar.backAction()
        }
        Label {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            text: bar.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: AppTheme.primary
            font.pixelSize: 16
            font.bold: true
            font.letterSpacing: 0.2
        }
    }
}
