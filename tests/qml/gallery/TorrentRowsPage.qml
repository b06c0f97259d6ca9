import QtQuick
import QtQuick.Controls
import Zorbel
import ZorbelTest

// Torrent rows in every status, and, by the gallery page's name, the row menu, the file-actions
// sheet or the properties sheet of the downloading torrent.
Item {
    id: page

    // What opens over the rows: "", "menu", "actions" or "properties".
    property string opens
    property string runningId
    // Ten thousand files, sizes in TB, a 200-character name, a speed of several GB/s.
    property bool longData: false

    function hash(c) { return new Array(41).join(c) }
    function files(n, selected) {
        const list = []
        for (let i = 0; i < n; ++i) list.push({ path: "Season 1/Episode " + (i + 1) + ".mkv", size: 350000000, selected: i < selected })
        return list
    }

    function seedLong() {
        const at = new Date(2026, 0, 1, 0, 7)
        const many = []
        for (let i = 0; i < 10000; ++i) many.push({ path: "Archive/part " + i + ".bin", size: 400000000, selected: i % 3 !== 0 })
        const longName = "A torrent with a very long name " + new Array(17).join("and-more-words-") + "end"
        runningId = TestSupport.seedTorrent({ id: hash("a"), name: longName.slice(0, 200), status: "downloading", files: many,
            progress: 12.3, speed: "4.3 GB/s", eta: "00:00:09", peers: 1234, seeds: 987, utpPeers: 456,
            magnetUri: "magnet:?xt=urn:btih:" + hash("a") + "&dn=" + new Array(40).join("name%20with%20escapes%20") + "&tr=udp%3A%2F%2Ftracker.example.org%3A1337%2Fannounce",
            addedAt: at })
        TestSupport.seedTorrent({ id: hash("b"), name: "Zero speed, no peers", status: "downloading", progress: 0.5,
            files: [{ path: "big.img", size: 3200000000000 }], speed: "0 B/s", eta: "", peers: 0, seeds: 0 })
        TestSupport.seedTorrent({ id: hash("c"), name: "Tracker error with a long text", status: "error", progress: 3,
            files: [{ path: "x.bin", size: 1000 }], errorMessage: "Every tracker refused the announce.\nudp://tracker.example.org:1337: connection refused\nhttps://tracker.example.net/announce: 403 Forbidden — this torrent is not registered with the tracker; ask the uploader for a magnet link" })
        Qt.callLater(openPopup)
    }

    Component.onCompleted: {
        if (longData) { seedLong(); return }
        const at = new Date(2026, 0, 1, 0, 7)
        const magnet = "magnet:?xt=urn:btih:" + hash("1") + "&dn=debian"
        TestSupport.seedTorrent({ id: hash("0"), name: "Parsing a freshly added torrent", status: "parsing" })
        TestSupport.seedTorrent({ id: hash("1"), name: "debian-12.5.0-amd64-netinst.iso (fetching metadata)", status: "fetching",
            magnetUri: magnet })
        TestSupport.seedTorrent({ id: hash("2"), name: "Queued: open-movie-collection", status: "queued", files: files(4, 4) })
        runningId = TestSupport.seedTorrent({ id: hash("3"), name: "The Complete Series [1080p]", status: "downloading",
            files: files(10, 3), progress: 23.7, speed: "5.6 MB/s", eta: "00:18:02", peers: 31, seeds: 12, utpPeers: 9,
            magnetUri: "magnet:?xt=urn:btih:" + hash("3"), addedAt: at })
        TestSupport.seedTorrent({ id: hash("4"), name: "ubuntu-24.04-desktop-amd64.iso", status: "seeding", progress: 100,
            files: [{ path: "ubuntu-24.04-desktop-amd64.iso", size: 6100000000 }], speed: "", peers: 4, seeds: 0 })
        TestSupport.seedTorrent({ id: hash("5"), name: "Paused: big-buck-bunny", status: "paused", progress: 61.0,
            files: files(2, 2), peers: 0, seeds: 0 })
        TestSupport.seedTorrent({ id: hash("6"), name: "sintel-4k.mkv", status: "completed", progress: 100,
            files: [{ path: "sintel-4k.mkv", size: 3400000000 }] })
        TestSupport.seedTorrent({ id: hash("7"), name: "Broken magnet", status: "error", progress: 0,
            errorMessage: "Failed to fetch torrent metadata — try a .torrent file", magnetUri: "magnet:?xt=urn:btih:" + hash("7") })
        Qt.callLater(openPopup)
    }

    function openPopup() {
        list.forceLayout()
        let row = null
        for (let i = 0; i < list.count; ++i) {
            const item = list.itemAtIndex(i)
            if (item && item.torrentId === runningId) row = item
        }
        if (!row) return
        if (opens === "menu") row.showMenu(row, row.mapToItem(null, row.width - 240, 40))
        else if (opens === "actions") row.showActions()
        else if (opens === "properties") row.showProperties()
    }

    ListView {
        id: list
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
        model: Provider.torrents
        delegate: TorrentRow { width: ListView.view.width }
    }
}
