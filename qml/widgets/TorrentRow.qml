import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// One row of the Torrents list, a delegate of Provider.torrents: the tile, name and detail line
// (size and selected files), the status badge, the pause-or-resume button and More actions; for a
// torrent under way its progress, speed, time left, peers and seeds; for a failed one its error.
// A tap opens the file actions once something has arrived, a right click opens the row menu at the
// pointer, a long press at the card's bottom-left corner. Stateless, like the download row.
Item {
    id: row

    required property var model
    required property int index

    readonly property var torrent: model
    readonly property string torrentId: model.id
    readonly property string status: model.status
    readonly property color borderColor: RowStates.torrentBorder(status)
    readonly property string action: RowStates.torrentAction(status)
    readonly property bool showsProgress: status === "downloading" || status === "seeding"
                                          || status === "paused" || status === "completed"

    property var _popups: []

    implicitHeight: card.implicitHeight
    implicitWidth: 600

    function statusLabel() { return RowStates.torrentStatusLabel(status) }
    // What a screen reader says after a row button's own name: the torrent, its state and, while
    // it shows its progress, its figure; said anew as they change.
    readonly property string readout: (torrent.name || "") + ", " + statusLabel() + (showsProgress ? " " + RowTexts.percent(torrent.progress) : "")
    // The provider's one file of the torrent, or undefined.
    function mainFile() { return Provider.torrentMainFile(torrentId) }

    function _keep(popup) {
        // Assigned anew each time: a list property hands out copies.
        _popups = _popups.concat([popup])
        popup.Component.destruction.connect(function() {
            row._popups = row._popups.filter(function(p) { return p !== popup })
        })
        return popup
    }
    Component.onDestruction: {
        for (const p of _popups.slice()) p.destroy()
    }

    function showMenu(opener, at) {
        const overlay = Overlay.overlay
        if (!overlay || !opener || opener.width <= 0) return null
        const point = at !== undefined ? overlay.mapFromItem(null, at.x, at.y) : opener.mapToItem(overlay, 0, opener.height)
        const entries = RowStates.torrentMenu(torrent, typeof mainFile() === "string")
        const menu = _keep(menuComponent.createObject(overlay, { entries: entries }))
        menu.popup(point.x, point.y)
        return menu
    }

    function showActions() {
        const sheet = _keep(actionsComponent.createObject(Overlay.overlay, {
            name: torrent.name, openable: status === "completed" && typeof mainFile() === "string" }))
        sheet.open()
        return sheet
    }

    function act(id) {
        const file = mainFile()
        switch (id) {
        case "open_file": openFile(file); break
        case "open_with":
            if (typeof file === "string" && !gone(file)) ShellService.openWith(file, row, function(ok) { if (!ok) row.openFile(file) })
            break
        case "open_location": openLocation(); break
        case "pause": Provider.pauseTorrent(torrentId); break
        case "resume": Provider.resumeTorrentDownload(torrentId); break
        case "copy_magnet": copyMagnet(); break
        case "remove": Provider.removeTorrent(torrentId); break
        case "delete_file": confirmDelete(); break
        case "properties": showProperties(); break
        }
    }

    function openLocation() {
        const folder = Provider.torrentFolder(torrentId)
        ShellService.openFolder(folder, row, function(ok) { if (!ok) row.copyFolder(folder) })
    }

    // The torrent's one file with its handler; when the desktop opens nothing for it, the folder's
    // path is copied, and the note says that no application opens the file.
    function openFile(file) {
        if (typeof file !== "string" || gone(file)) return
        ShellService.openDownloadedFile(file, row, function(ok) { if (!ok) row.copyFolder(RowTexts.folderPartOf(file), S.noAppForFile) })
    }

    // The main file moved or deleted since: said so with the path it had, rather than handed to
    // the desktop, which would open its folder or nothing without a word.
    function gone(file) {
        if (ShellService.isThere(file)) return false
        Notices.show(S.fileGone + "\n" + (S.isRtl ? RowTexts.leftToRight(file) : file), Notices.pathMs)
        return true
    }

    function copyFolder(folder, note) {
        const said = note || S.locationCopied
        Clipboard.copy(folder, row, function() { Notices.show(said + "\n" + (S.isRtl ? RowTexts.leftToRight(folder) : folder), Notices.pathMs) })
    }

    function copyMagnet() {
        if (typeof torrent.magnetUri !== "string") return
        Clipboard.copy(torrent.magnetUri, row, function() { Notices.show(S.urlCopied) })
    }

    function confirmDelete() {
        const dialog = _keep(deleteComponent.createObject(Overlay.overlay, { fileName: row.torrent.name || "" }))
        dialog.answered.connect(function(yes) {
            if (!yes) return
            // The notice does not wait for this row: removing the torrent takes the row away.
            Provider.removeTorrent(row.torrentId, true, null, function() { Notices.show(S.fileDeleted) })
        })
        dialog.open()
        return dialog
    }

    function showProperties() {
        const sheet = _keep(propertiesComponent.createObject(Overlay.overlay, { torrentId: row.torrentId }))
        sheet.statusText = Qt.binding(function() { return RowStates.torrentStatusLabel(sheet.torrent.status) })
        sheet.open()
        return sheet
    }

    Component { id: menuComponent; RowMenu { onChosen: function(id) { row.act(id) } } }
    Component { id: actionsComponent; TorrentActionsSheet { onChosen: function(id) { row.act(id) } } }
    Component {
        id: deleteComponent
        DeleteFileDialog { onClosed: Qt.callLater(destroy) }
    }
    Component { id: propertiesComponent; TorrentPropertiesSheet {} }

    Rectangle {
        visible: row.status === "downloading" || row.status === "seeding"
        x: card.x - 2
        y: card.y + 2
        width: card.width + 4
        height: card.height + 2
        radius: 16
        color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.05)
    }

    Rectangle {
        id: card
        objectName: "card"
        width: row.width
        implicitHeight: content.implicitHeight + 20
        radius: 14
        color: AppTheme.card
        border.width: 1
        border.color: Qt.rgba(row.borderColor.r, row.borderColor.g, row.borderColor.b, 0.4)

        TapHandler {
            acceptedButtons: Qt.LeftButton
            onTapped: if (row.torrent.progress > 0 || row.status === "completed") row.showActions()
            onLongPressed: row.showMenu(card)
        }
        TapHandler {
            acceptedButtons: Qt.RightButton
            onPressedChanged: if (pressed) row.showMenu(card, point.scenePosition)
        }

        ColumnLayout {
            id: content
            anchors.fill: parent
            anchors.margins: 10
            spacing: 8

            RowLayout {
                Layout.fillWidth: true
                spacing: 10

                Rectangle {
                    objectName: "tile"
                    implicitWidth: 36
                    implicitHeight: 36
                    radius: 10
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0; color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.2) }
                        GradientStop { position: 1; color: Qt.rgba(AppTheme.accent.r, AppTheme.accent.g, AppTheme.accent.b, 0.1) }
                    }
                    Icon { anchors.centerIn: parent; name: "cloud_download"; size: 20; color: AppTheme.primary }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    PlainLabel {
                        objectName: "name"
                        Layout.fillWidth: true
                        text: row.torrent.name
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        horizontalAlignment: Text.AlignLeft
                    }
                    Row {
                        spacing: 8
                        PlainLabel {
                            objectName: "sizeText"
                            // The files chosen for download, not the whole torrent.
                            visible: row.torrent.selectedSize > 0
                            text: row.torrent.selectedSizeLabel
                            font.pixelSize: 11
                            color: AppTheme.textSecondary
                        }
                        Label {
                            objectName: "filesText"
                            // A magnet link has no files until its metadata comes from a peer.
                            text: row.status === "fetching" ? S.torrentLookingForPeers : S.filesCount(row.torrent.selectedCount)
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            color: AppTheme.textHint
                        }
                    }
                }

                StatusBadge {
                    readonly property var props: RowStates.torrentBadge(row.status)
                    tint: props.tint
                    iconName: props.icon
                    text: props.text
                }

                Item {
                    implicitWidth: 32
                    implicitHeight: 32
                    ActionButton {
                        objectName: "pause"
                        anchors.centerIn: parent
                        visible: row.action === "pause"
                        iconName: "pause"; iconSize: 20; tint: AppTheme.warning
                        // No tooltip on this one: its name is for a screen reader only.
                        Accessible.name: S.pause
                        subject: row.readout
                        onClicked: Provider.pauseTorrent(row.torrentId)
                    }
                    ActionButton {
                        objectName: "resume"
                        anchors.centerIn: parent
                        visible: row.action === "resume"
                        iconName: "play_arrow"; iconSize: 20; tint: AppTheme.success
                        Accessible.name: S.resume
                        subject: row.readout
                        onClicked: Provider.resumeTorrentDownload(row.torrentId)
                    }
                }
                ActionButton {
                    id: more
                    objectName: "more"
                    iconName: "more_vert"; tint: AppTheme.textSecondary; tip: S.moreActions
                    subject: row.readout
                    onClicked: row.showMenu(more)
                }
            }

            ColumnLayout {
                objectName: "progressBlock"
                visible: row.showsProgress
                Layout.fillWidth: true
                spacing: 4
                GradientProgressBar {
                    objectName: "progressBar"
                    Layout.fillWidth: true
                    implicitHeight: 4
                    value: row.torrent.progress / 100
                    subject: row.torrent.name
                }
                RowLayout {
                    objectName: "figures"
                    Layout.fillWidth: true
                    spacing: 4
                    Label {
                        objectName: "percentText"
                        text: RowTexts.percent(row.torrent.progress)
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                        color: AppTheme.primary
                    }
                    Item { implicitWidth: 4 }
                    Icon { visible: speedText.visible; name: "download"; size: 12; color: AppTheme.textSecondary }
                    PlainLabel {
                        id: speedText
                        objectName: "speedText"
                        visible: (row.torrent.speed || "") !== ""
                        text: row.torrent.speed || ""
                        font.pixelSize: 11
                        color: AppTheme.textSecondary
                    }
                    Icon { visible: etaText.visible; name: "timer"; size: 12; color: AppTheme.textSecondary }
                    PlainLabel {
                        id: etaText
                        objectName: "etaText"
                        visible: (row.torrent.eta || "") !== ""
                        Layout.minimumWidth: 16
                        Layout.preferredWidth: implicitWidth
                        text: row.torrent.eta || ""
                        elide: Text.ElideRight
                        font.pixelSize: 11
                        color: AppTheme.textSecondary
                    }
                    Item { Layout.fillWidth: true }
                    Row {
                        objectName: "peers"
                        visible: row.torrent.peers > 0
                        spacing: 3
                        Icon { name: "people"; size: 12; color: AppTheme.textHint; anchors.verticalCenter: parent.verticalCenter }
                        Label {
                            objectName: "peersText"
                            text: String(row.torrent.peers)
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            color: AppTheme.textHint
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    Row {
                        objectName: "seeds"
                        visible: row.torrent.seeds > 0
                        spacing: 3
                        Icon { name: "spa"; size: 12; color: AppTheme.success; anchors.verticalCenter: parent.verticalCenter }
                        Label {
                            objectName: "seedsText"
                            text: String(row.torrent.seeds)
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            color: AppTheme.success
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
            }

            RowLayout {
                objectName: "errorLine"
                visible: row.status === "error" && typeof row.torrent.errorMessage === "string"
                Layout.fillWidth: true
                spacing: 4
                Icon { name: "error_outline"; size: 13; color: AppTheme.error; Layout.alignment: Qt.AlignTop }
                PlainLabel {
                    objectName: "errorText"
                    Layout.fillWidth: true
                    text: row.torrent.errorMessage || ""
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: 11
                    color: AppTheme.error
                    horizontalAlignment: Text.AlignLeft
                }
            }
        }
    }
}
