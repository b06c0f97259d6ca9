import QtQuick
import QtQuick.Controls
import Zorbel
import ZorbelTest

// The Torrents tab (empty), or one of its sheets: "add", "confirm" (a .torrent with files) or
// "magnet" (a magnet link waiting for its files).
Item {
    id: page
    property string sheet: ""

    TorrentsTab {
        id: tab
        anchors.fill: parent
    }

    Component.onCompleted: {
        if (sheet === "add") {
            const s = tab.showAddSheet()
            s.magnetField.text = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Holiday"
        } else if (sheet === "confirm") {
            const path = TestSupport.writeTorrentFile(
                ["Photos/beach-sunrise.jpg", "Photos/2024/a very long folder name/dunes-at-noon-panorama-high-resolution.jpg",
                 "notes.txt", "video/drone.mp4"], [2400000, 18000000, 1200, 734003200])
            Provider.addTorrentFromFile(path, page, function(isNew) {
                const s = tab.showConfirmSheet(Provider.pendingTorrent)
                s.setChecked(s.files[2].path, false)
            })
        } else if (sheet === "long-confirm") {
            const paths = [], sizes = []
            for (let i = 0; i < 10000; ++i) { paths.push("Folder " + (i % 7) + "/" + new Array(6).join("long-file-name-") + i + ".dat"); sizes.push(100000 + i) }
            Provider.addTorrentFromFile(TestSupport.writeTorrentFile(paths, sizes), page, function(isNew) {
                tab.showConfirmSheet(Provider.pendingTorrent)
            })
        } else if (sheet === "magnet") {
            Provider.addTorrentFromMagnet("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Ubuntu+24.04+Desktop",
                                          page, function(isNew) { tab.showConfirmSheet(Provider.pendingTorrent) })
        }
    }
}
