import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorbel

// The rename dialog of a finished download: one field holding the initial name, focused at once.
// Save or Enter answers the field's text (answered); Cancel and dismissing it answer nothing
// (closed without answered). It checks nothing itself.
Dialog {
    id: dialog
    objectName: "renameDialog"

    property string initialName

    signal answered(string name)

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(420, parent ? parent.width - 48 : 420)
    modal: true
    title: S.renameTitle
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

    function save(text) {
        dialog.answered(text)
        dialog.close()
    }

    contentItem: TextField {
        id: field
        objectName: "nameField"
        // Named by what it holds; the hint is read after it.
        Accessible.name: S.fileName
        Accessible.description: S.newName
        text: dialog.initialName
        placeholderText: S.newName
        placeholderTextColor: AppTheme.textHint
        color: AppTheme.textPrimary
        font.pixelSize: 14
        selectByMouse: true
        // A file name reads left to right whatever the language.
        LayoutMirroring.enabled: false
        horizontalAlignment: TextInput.AlignLeft
        background: Item {
            implicitHeight: 40
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: field.activeFocus ? 2 : 1
                color: field.activeFocus ? AppTheme.primary : AppTheme.border
            }
        }
        onAccepted: dialog.save(text)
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
                onClicked: dialog.close()
            }
            DialogButton {
                objectName: "saveButton"
                flat: true
                text: S.save
                Material.foreground: AppTheme.primary
                onClicked: dialog.save(field.text)
            }
        }
    }

    // The name without its extension is selected, ready to be typed over; a name without one (or
    // a dot file) is selected whole.
    onOpened: {
        field.forceActiveFocus()
        const dot = field.text.lastIndexOf(".")
        if (dot > 0) field.select(0, dot)
        else field.selectAll()
    }
}
