import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorbel

// Asked when the window is closed with "Minimize to tray on close" on, downloads in hand and no
// tray icon on this desktop: it says where the window goes if the downloads go on, and offers to
// quit instead. "Keep downloading" answers false, Quit true; Escape leaves the window as it was.
Dialog {
    id: dialog
    objectName: "closeWithoutTrayDialog"

    signal answered(bool quit)

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(460, parent ? parent.width - 48 : 460)
    modal: true
    title: S.closeNoTrayTitle
    closePolicy: Popup.CloseOnEscape

    background: Rectangle { radius: 16; color: AppTheme.card }
    header: Label {
        text: dialog.title
        textFormat: Text.PlainText
        padding: 20
        bottomPadding: 4
        font.pixelSize: 17
        font.weight: Font.DemiBold
        color: AppTheme.textPrimary
    }

    contentItem: Label {
        objectName: "body"
        text: S.closeNoTrayBody
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 14
        color: AppTheme.textSecondary
    }

    function answer(quit) {
        dialog.close()
        dialog.answered(quit)
    }

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }

    footer: Item {
        implicitHeight: 56
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 4
            Item { Layout.fillWidth: true }
            DialogButton {
                objectName: "quitButton"
                flat: true
                text: S.trayQuit
                Material.foreground: AppTheme.textSecondary
                onClicked: dialog.answer(true)
            }
            DialogButton {
                objectName: "keepButton"
                flat: true
                text: S.closeNoTrayKeep
                Material.foreground: AppTheme.primary
                onClicked: dialog.answer(false)
            }
        }
    }
}
