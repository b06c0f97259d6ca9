import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// The confirm sheet of a pending torrent: its name, size and file count, the files with check
// boxes (all checked at first), and Start, which hands the checked paths to the provider. The
// summary and Start stay in view; the list between them scrolls. A magnet
// link whose files come from peers after the start shows the fetch hint and starts with no list.
BottomSheet {
    id: sheet
    objectName: "torrentConfirmSheet"

    // The pending torrent as Provider.pendingTorrent gave it.
    property var torrent: ({})
    readonly property var files: torrent && torrent.files ? torrent.files : []
    readonly property bool awaitingMetadata: files.length === 0 && !!torrent && torrent.magnetUri !== undefined
    // The checked paths, as a set (path -> true).
    property var selected: ({})
    readonly property int selectedCount: Object.keys(selected).length
    readonly property bool canStart: awaitingMetadata || selectedCount > 0

    // Start was pressed: the torrent of this id is in the list now.
    signal started(string id)

    initialFraction: 0.6
    minFraction: 0.4
    maxFraction: 0.9

    function selectAll() {
        const all = {}
        for (const f of files) all[f.path] = true
        selected = all
    }
    function deselectAll() { selected = {} }
    function setChecked(path, on) {
        const next = Object.assign({}, selected)
        if (on) next[path] = true
        else delete next[path]
        selected = next
    }
    function start() {
        if (!canStart) return
        const id = torrent.id
        Provider.confirmTorrent(awaitingMetadata ? undefined : Object.keys(selected))
        sheet.close()
        sheet.started(id)
    }

    Component.onCompleted: selectAll()
    onTorrentChanged: selectAll()

    headerItems: [
        PlainLabel {
            objectName: "torrentName"
            // Starts at the reading side of the language in use, whatever the text's own direction.
            horizontalAlignment: Text.AlignLeft
            width: parent.width
            text: sheet.torrent ? sheet.torrent.name : ""
            font.pixelSize: 16
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        },
        Label {
            objectName: "torrentSummary"
            width: parent.width
            horizontalAlignment: Text.AlignLeft
            topPadding: 4
            bottomPadding: 10
            // A magnet link knows neither its size nor its files before its metadata comes from peers.
            text: sheet.awaitingMetadata ? S.magnetAwaitingSummary
                                         : (sheet.torrent ? sheet.torrent.sizeLabel : "") + "  ·  " + S.filesCount(sheet.files.length)
            font.pixelSize: 12
            color: AppTheme.textSecondary
        },
        Divider { width: parent.width },
        // The files: their header stays in view, their rows scroll.
        RowLayout {
            visible: sheet.files.length > 0
            width: parent.width
            spacing: 4
            Label {
                Layout.fillWidth: true
                text: S.torrentFilesTitle
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: AppTheme.textPrimary
            }
            FlatToolButton {
                objectName: "selectAll"
                Accessible.name: S.selectAll
                contentItem: Label { text: S.selectAll; font.pixelSize: 12; color: AppTheme.primary; verticalAlignment: Text.AlignVCenter }
                onClicked: sheet.selectAll()
            }
            FlatToolButton {
                objectName: "deselectAll"
                Accessible.name: S.deselectAll
                contentItem: Label { text: S.deselectAll; font.pixelSize: 12; color: AppTheme.primary; verticalAlignment: Text.AlignVCenter }
                onClicked: sheet.deselectAll()
            }
        }
    ]

    // Only the rows in view are made (a torrent may hold tens of thousands of files: one row
    // each took memory without bound); the list fills the sheet's body and scrolls on its own.
    fillsBody: files.length > 0
    ListView {
        id: fileList
        objectName: "fileList"
        visible: sheet.files.length > 0
        width: parent ? parent.width : 0
        height: visible ? Math.max(144, sheet.bodyHeight - 16) : 0
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: sheet.files
        ScrollBar.vertical: ScrollBar {}
        delegate: CheckDelegate {
            id: fileRow
            required property var modelData
            required property int index
            objectName: "file" + index
            focusPolicy: Qt.StrongFocus
            FocusMark { gap: -1 }
            // The last part of the path (a text also places the box at the row's end).
            text: modelData.path.substring(modelData.path.lastIndexOf("/") + 1)
            width: ListView.view ? ListView.view.width : 0
            height: 48
            padding: 0
            checked: sheet.selected[modelData.path] === true
            onToggled: sheet.setChecked(modelData.path, checked)
            contentItem: Column {
                // Clear of the check box, which sits at the row's end.
                rightPadding: fileRow.mirrored ? 4 : fileRow.indicator.width + 8
                leftPadding: fileRow.mirrored ? fileRow.indicator.width + 8 : 4
                spacing: 1
                PlainLabel {
                    objectName: "fileName"
                    width: parent.width - parent.leftPadding - parent.rightPadding
                    text: fileRow.text
                    horizontalAlignment: Text.AlignLeft
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 13
                }
                Label {
                    width: parent.width - parent.leftPadding - parent.rightPadding
                    horizontalAlignment: Text.AlignLeft
                    text: fileRow.modelData.sizeLabel
                    font.pixelSize: 11
                    color: AppTheme.textSecondary
                }
            }
        }
    }
    FocusInView { flickable: fileList }

    // A magnet link: the files come from peers.
    Column {
        objectName: "fetchHint"
        visible: sheet.awaitingMetadata
        width: parent.width
        topPadding: 28
        bottomPadding: 28
        spacing: 10
        Icon { name: "cloud_sync"; size: 40; color: AppTheme.primary; anchors.horizontalCenter: parent.horizontalCenter }
        Label {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: S.magnetFetchHint
            font.pixelSize: 13
            color: AppTheme.textSecondary
        }
    }

    // Start stays in view, however long the list.
    footerItems: [
        Item { width: 1; height: 12 },
        GradientButton {
            objectName: "startButton"
            width: parent.width
            height: 50
            text: S.startDownload
            action: sheet.canStart ? function() { sheet.start() } : null
            IconText {
                anchors.centerIn: parent
                iconName: "cloud_download"
                iconSize: 20
                text: S.startDownload
            }
        },
        Item { width: 1; height: 16 }
    ]
}
