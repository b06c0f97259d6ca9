import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// The file actions of a torrent, opened by a tap on its row: its name, then Open File and Open with
// for a finished one-file torrent, and always Open file location. Each entry closes the sheet and
// reports its id (chosen).
BottomSheet {
    id: sheet
    objectName: "torrentActions"

    property string name
    property bool openable: false

    signal chosen(string id)

    parent: Overlay.overlay
    initialFraction: 0.32
    minFraction: 0.2
    maxFraction: 0.6
    cornerRadius: 16

    function pick(id) {
        sheet.close()
        sheet.chosen(id)
    }

    PlainLabel {
        objectName: "sheetTitle"
        width: parent.width
        text: sheet.name
        elide: Text.ElideRight
        color: AppTheme.textSecondary
        font.pixelSize: 13
        bottomPadding: 8
        horizontalAlignment: Text.AlignLeft
    }

    component Entry: ItemDelegate {
        property string iconName
        property color tint
        width: parent.width
        height: 48
        focusPolicy: Qt.StrongFocus
        Accessible.name: text
        FocusMark { gap: -1 }
        contentItem: RowLayout {
            spacing: 14
            Icon { name: parent.parent.iconName; size: 20; color: parent.parent.tint }
            Label {
                Layout.fillWidth: true
                text: parent.parent.text
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: AppTheme.textPrimary
            }
        }
    }

    Entry {
        objectName: "open_file"
        visible: sheet.openable
        iconName: "play_circle_outline"; tint: AppTheme.primary; text: S.openFile
        onClicked: sheet.pick("open_file")
    }
    Entry {
        objectName: "open_with"
        visible: sheet.openable
        iconName: "apps"; tint: AppTheme.primary; text: S.openWith
        onClicked: sheet.pick("open_with")
    }
    Entry {
        objectName: "open_location"
        iconName: "folder_open"; tint: AppTheme.accent; text: S.openFolder
        onClicked: sheet.pick("open_location")
    }

    onClosed: Qt.callLater(sheet.destroy)
}
