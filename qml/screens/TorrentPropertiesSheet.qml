import QtQuick
import QtQuick.Controls
import Zorbel

// The properties of a torrent: name, type, status, size, the number of files (selected or not),
// peers with their uTP share while it runs, the info hash, the magnet link and the folder (those
// three copyable) and the time it was added. Follows the torrent as the provider changes it.
BottomSheet {
    id: sheet
    objectName: "torrentProperties"

    property string torrentId
    // The torrent as it stands (a row of Provider.torrents), or an empty map.
    readonly property var torrent: Provider.revision, Provider.torrents.get(Provider.torrents.indexOf(torrentId))
    readonly property string folder: Provider.revision, Provider.torrentFolder(torrentId)
    property string statusText

    parent: Overlay.overlay
    initialFraction: 0.6
    minFraction: 0.3
    maxFraction: 1.0
    cornerRadius: 16

    PropRow { objectName: "propName"; width: parent.width; label: S.propName; value: sheet.torrent.name || "" }
    PropRow { objectName: "propType"; width: parent.width; label: S.propType; value: "Torrent" }
    PropRow { objectName: "propStatus"; width: parent.width; label: S.propStatus; value: sheet.statusText }
    PropRow {
        objectName: "propSize"
        width: parent.width
        visible: sheet.torrent.selectedSize > 0
        label: S.colSize
        // What is downloaded: the chosen files.
        value: sheet.torrent.selectedSizeLabel || ""
    }
    PropRow { objectName: "propFiles"; width: parent.width; label: S.filesUnit; value: String(sheet.torrent.fileCount || 0) }
    PropRow {
        objectName: "propPeers"
        width: parent.width
        visible: sheet.torrent.status === "downloading" || sheet.torrent.status === "seeding"
        label: S.peers
        value: (sheet.torrent.peers || 0) + "  ·  uTP " + (sheet.torrent.utpPeers || 0)
    }
    PropRow { objectName: "propHash"; width: parent.width; label: "Info hash"; value: sheet.torrent.id || ""; copyable: true; leftToRight: true }
    PropRow {
        objectName: "propMagnet"
        width: parent.width
        visible: typeof sheet.torrent.magnetUri === "string"
        label: "Magnet"
        value: sheet.torrent.magnetUri || ""
        copyable: true
        leftToRight: true
    }
    PropRow { objectName: "propPath"; width: parent.width; label: S.propPath; value: sheet.folder; copyable: true; leftToRight: true }
    PropRow {
        objectName: "propAdded"
        width: parent.width
        label: S.propAdded
        value: sheet.torrent.addedAt ? RowTexts.formatDate(sheet.torrent.addedAt) : ""
    }

    onClosed: Qt.callLater(sheet.destroy)
}
