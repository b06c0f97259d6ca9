import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorbel

// The confirmation before a download or torrent is removed together with its file: Cancel
// answers false, "Delete with file" (in the error colour) answers true, dismissing it answers
// nothing (closed without answered). With its texts set it asks the same of a removal from the list.
Dialog {
    id: dialog
    objectName: "deleteDialog"

    signal answered(bool yes)

    property string body: S.deleteFileBody
    property string confirmText: S.deleteWithFile
    property color confirmColor: AppTheme.error
    // The file (or torrent) it acts on, named above the question.
    property string fileName

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(440, parent ? parent.width - 48 : 440)
    modal: true
    title: S.deleteFileTitle
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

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

    contentItem: Column {
        spacing: 8
        PlainLabel {
            objectName: "fileName"
            visible: dialog.fileName !== ""
            width: parent.width
            text: S.isRtl ? RowTexts.leftToRight(dialog.fileName) : dialog.fileName
            Accessible.name: dialog.fileName
            wrapMode: Text.WrapAnywhere
            maximumLineCount: 3
            elide: Text.ElideRight
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: AppTheme.textPrimary
        }
        Label {
            objectName: "body"
            width: parent.width
            text: dialog.body
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 14
            color: AppTheme.textSecondary
        }
    }

    function answer(yes) {
        dialog.answered(yes)
        dialog.close()
    }

    // The page behind dims the same in both themes, as under the sheets.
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
                objectName: "cancelButton"
                flat: true
                text: S.cancel
                Material.foreground: AppTheme.textSecondary
                onClicked: dialog.answer(false)
            }
            DialogButton {
                objectName: "confirmButton"
                flat: true
                text: dialog.confirmText
                Material.foreground: dialog.confirmColor
                onClicked: dialog.answer(true)
            }
        }
    }
}
