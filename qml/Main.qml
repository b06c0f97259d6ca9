import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

ApplicationWindow {
    id: root
    title: "Zorbel"
    width: 860
    height: 600
    minimumWidth: 700
    minimumHeight: 500
    visible: true
    Material.theme: Material.Dark

    Label {
        anchors.centerIn: parent
        text: "Zorbel"
        font.pixelSize: 32
        textFormat: Text.PlainText
    }
}
