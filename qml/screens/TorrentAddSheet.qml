import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Controls.Material
import Zorbel

// The add sheet: a magnet link typed or pasted, or one .torrent file from the file picker, goes to
// the provider. When that add leaves a new pending torrent, the sheet closes and the confirm sheet
// opens for it (showConfirm); an older pending torrent never opens one. A failed add keeps the sheet
// open with its text (the home screen shows the provider's error).
BottomSheet {
    id: sheet
    objectName: "torrentAddSheet"

    // Opens the confirm sheet for a torrent; set by whoever opens this sheet.
    property var showConfirm: null
    property bool busy: false
    readonly property alias magnetField: magnetField

    initialFraction: 0.5
    minFraction: 0.35
    maxFraction: 0.9

    function _afterAdd(isNew) {
        if (!sheet.visible) return
        sheet.busy = false
        if (!isNew) return
        const torrent = Provider.pendingTorrent
        sheet.close()
        if (typeof sheet.showConfirm === "function") sheet.showConfirm(torrent)
    }

    function addMagnet() {
        const text = magnetField.text.trim()
        if (text === "") return
        sheet.busy = true
        Provider.addTorrentFromMagnet(text, sheet, sheet._afterAdd)
    }

    function browseFile() {
        Pickers.pickTorrentFile(Provider.settings.downloadDir, sheet, function(path) {
            if (path === "" || !sheet.visible) return
            sheet.busy = true
            Provider.addTorrentFromFile(path, sheet, sheet._afterAdd)
        })
    }

    RowLayout {
        width: parent.width
        spacing: 10
        Icon { name: "cloud_download"; size: 22; color: AppTheme.primary }
        Label {
            Layout.fillWidth: true
            text: S.addTorrent
            font.pixelSize: 17
            font.weight: Font.Bold
            color: AppTheme.textPrimary
        }
    }
    Item { width: 1; height: 10 }
    Divider { width: parent.width }
    Item { width: 1; height: 16 }

    InputField {
        id: magnetField
        objectName: "magnetField"
        Accessible.name: S.magnetLink
        width: parent.width
        // The frame, its icon and its label follow the language's direction; the link itself reads
        // left to right in every language.
        // (The start of the line: on the right in Arabic, where the layout is mirrored.)
        horizontalAlignment: TextInput.AlignLeft
        leftPadding: S.isRtl ? 16 : 44
        rightPadding: S.isRtl ? 44 : 16
        placeholderText: "magnet:?xt=urn:btih:..."
        selectByMouse: true
        onAccepted: sheet.addMagnet()
        Icon {
            objectName: "magnetIcon"
            name: "link"
            size: 20
            color: AppTheme.textHint
            // At the line's start (an icon keeps its own anchors unmirrored).
            x: S.isRtl ? parent.width - width - 14 : 14
            anchors.verticalCenter: parent.verticalCenter
        }
        // The field's label, above its frame.
        Label {
            text: S.magnetLink
            font.pixelSize: 11
            color: magnetField.activeFocus ? AppTheme.primary : AppTheme.textSecondary
            anchors.left: parent.left
            anchors.leftMargin: 12
            y: -height / 2
            leftPadding: 4
            rightPadding: 4
            background: Rectangle { color: AppTheme.card }
        }
    }
    Item { width: 1; height: 14 }

    GradientButton {
        id: addButton
        objectName: "addButton"
        width: parent.width
        height: 48
        text: S.addTorrent
        action: sheet.busy ? null : function() { sheet.addMagnet() }
        IconText {
            anchors.centerIn: parent
            visible: !sheet.busy
            iconName: "add"
            iconSize: 20
            text: S.addTorrent
        }
        BusyIndicator {
            objectName: "spinner"
            anchors.centerIn: parent
            visible: sheet.busy
            running: sheet.busy
            width: 24
            height: 24
            Material.accent: "white"
        }
    }
    Item { width: 1; height: 14 }

    RowLayout {
        width: parent.width
        spacing: 12
        Divider { Layout.fillWidth: true }
        Label { objectName: "orWord"; text: S.orWord; font.pixelSize: 12; color: AppTheme.textHint }
        Divider { Layout.fillWidth: true }
    }
    Item { width: 1; height: 14 }

    OutlinedButton {
        objectName: "browseButton"
        width: parent.width
        height: 48
        iconName: "folder_open"
        text: S.browseFile
        enabled: !sheet.busy
        onClicked: sheet.browseFile()
    }
}
