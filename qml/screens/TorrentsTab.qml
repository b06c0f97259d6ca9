import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// The Torrents tab: the provider's torrents, in list order, with room under the last row for the
// home screen's add button; or the empty view with its own add button. The list keeps its own
// scroll position. The torrent sheets open from here (showAddSheet, showPendingTorrent).
Item {
    id: tab

    // The row of one torrent, given the model's roles.
    property Component torrentDelegate: placeholderRow

    readonly property alias list: list

    // A sheet was opened (the add sheet or the confirm sheet).
    signal sheetShown(var sheet)
    // A row is to be seen: whoever holds the tab brings it forward.
    signal rowRequested(string id)

    // The sheets opened from here and not yet closed: they go with the tab.
    property var _open: []
    readonly property bool sheetOpen: _open.length > 0
    Component.onDestruction: { for (const s of _open) if (s) s.destroy() }
    function _track(sheet) {
        _open = _open.filter(function(s) { return !!s }).concat([sheet])
        sheet.closed.connect(function() {
            if (tab) tab._open = tab._open.filter(function(s) { return s !== sheet })
        })
    }

    function showAddSheet() {
        const sheet = addSheet.createObject(Overlay.overlay)
        _track(sheet)
        sheet.open()
        tab.sheetShown(sheet)
        return sheet
    }

    // The pending torrent: its confirm sheet; or, when the list already holds it, a notice naming it
    // and the list at its row (its Start could only have dropped it).
    function showPendingTorrent(torrent) {
        const listed = Provider.takeListedPendingTorrent()
        if (!listed) return showConfirmSheet(torrent)
        Notices.show(S.torrentAlreadyListed + "\n" + listed.name)
        showRow(listed.id)
        return null
    }

    function showRow(id) {
        tab.rowRequested(id)
        const index = Provider.torrents.indexOf(id)
        if (index >= 0) list.positionViewAtIndex(index, ListView.Contain)
    }

    function showConfirmSheet(torrent) {
        const sheet = confirmSheet.createObject(Overlay.overlay, { torrent: torrent })
        _track(sheet)
        sheet.open()
        tab.sheetShown(sheet)
        return sheet
    }

    Component {
        id: addSheet
        TorrentAddSheet {
            showConfirm: tab.showPendingTorrent
            onClosed: destroy()
        }
    }
    Component {
        id: confirmSheet
        // After Start the new row is shown, and the tab brought forward by whoever holds it.
        TorrentConfirmSheet {
            onClosed: destroy()
            onStarted: id => { if (tab) tab.showRow(id) }
        }
    }

    // No torrent yet.
    Column {
        objectName: "torrentsEmpty"
        visible: Provider.torrents.count === 0
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 10

        EmptyCircle { iconName: "cloud_download"; diagonal: false; anchors.horizontalCenter: parent.horizontalCenter }
        Label {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: S.torrents
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: AppTheme.textPrimary
        }
        Label {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: S.addTorrent
            font.pixelSize: 12
            color: AppTheme.textHint
        }
        OutlinedButton {
            objectName: "emptyAddTorrent"
            anchors.horizontalCenter: parent.horizontalCenter
            iconName: "add"
            text: S.addTorrent
            onClicked: tab.showAddSheet()
        }
    }

    FocusInView { flickable: list }

    ListView {
        id: list
        objectName: "torrentsList"
        anchors.fill: parent
        visible: Provider.torrents.count > 0
        model: Provider.torrents
        clip: true
        spacing: 8
        topMargin: 8
        // Room for the home screen's floating add button.
        bottomMargin: 80
        cacheBuffer: 400
        delegate: tab.torrentDelegate
        ScrollBar.vertical: ScrollBar {}
    }

    // Until the full torrent row is placed: a card with the torrent's name and size.
    Component {
        id: placeholderRow
        Card {
            id: placeholderCard
            required property string name
            required property string sizeLabel
            objectName: "torrentRow"
            x: 12
            width: ListView.view ? ListView.view.width - 24 : 0
            height: 56
            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 10
                spacing: 2
                PlainLabel {
                    Layout.fillWidth: true
                    text: placeholderCard.name
                    elide: Text.ElideRight
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
                Label {
                    text: placeholderCard.sizeLabel
                    font.pixelSize: 11
                    color: AppTheme.textSecondary
                }
            }
        }
    }
}
