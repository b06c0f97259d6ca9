import QtQuick
import QtQuick.Controls
import Zorbel
import ZorbelTest

// Download rows in every state of the row's tables, and, by the gallery page's name, the row menu,
// the rename, delete and remove dialogs or the properties sheet of the finished task.
Item {
    id: page

    // What opens over the rows: "", "menu", "rename", "delete", "remove" or "properties".
    property string opens
    property string completedId
    // Long names, addresses without blanks, sizes in TB, speeds of 0 and of GB/s, a long error.
    property bool longData: false

    function seed(title, fields) {
        const id = TestSupport.seedTask(title)
        TestSupport.setTask(id, fields)
        return id
    }

    function seedLong() {
        const at = new Date(2025, 2, 7, 9, 5)
        const longName = "Very long file name " + new Array(19).join("with-many-words-") + "end.mkv"
        const longUrl = "https://downloads.example.org/" + new Array(48).join("abcdefghij") + ".bin"
        completedId = seed(longName.slice(0, 200), { status: "completed", progress: 100, totalSize: "2.4 TB",
            category: "Video", filePath: TestSupport.makeFile("Video/" + longName.slice(0, 200)), addedAt: at })
        TestSupport.setTask(completedId, { url: longUrl })
        seed(longUrl, { status: "error", retryCount: 3, totalSize: "1.8 TB", errorMessage:
            "The server closed the connection before the whole file arrived.\nIt answered: 502 Bad Gateway from upstream proxy cache-node-17.example.net\nThe link may have expired; open the page again and copy a fresh link, or try again later when the server is back." })
        const fast = seed("Fast lane: " + new Array(8).join("big-archive-") + ".tar.zst", { status: "downloading", progress: 63.2,
            totalSize: "12.8 TB", eta: "99:59:59", chunkProgress: [90, 80, 70, 60, 50, 40, 30, 20],
            speedHistory: [3200000, 4100000, 4500000, 4600000] })
        TestSupport.setProgress(fast, 63.2, 4600000000)
        const still = seed("Stalled at zero.iso", { status: "downloading", progress: 0.0, totalSize: "4.4 GB", eta: "" })
        TestSupport.setProgress(still, 0.0, 0)
        seed(longName.slice(0, 120), { status: "queued", priority: 9, retryCount: 12, category: "Documents" })
        Qt.callLater(openPopup)
    }

    Component.onCompleted: {
        if (longData) { seedLong(); return }
        const at = new Date(2025, 2, 7, 9, 5)
        seed("Cancelled: old-backup.tar.gz", { status: "cancelled", progress: 12, totalSize: "2.1 GB", addedAt: at })
        seed("Server said no: installer.msi", { status: "error", retryCount: 2, totalSize: "88 MB",
            errorMessage: "The server refused the download (HTTP 403): the link may have expired or needs a signed-in browser session; try again later" })
        seed("Finished without a file path.pdf", { status: "completed", progress: 100, totalSize: "1.4 MB" })
        completedId = seed("holiday-in-the-mountains-2024.mp4", { status: "completed", progress: 100, totalSize: "512 MB",
            category: "Other", filePath: TestSupport.makeFile("Other/holiday-in-the-mountains-2024.mp4"),
            addedAt: at })
        seed("Paused by me: ubuntu-24.04-desktop-amd64.iso", { status: "downloading", isPaused: true, progress: 42.5,
            totalSize: "5.7 GB", speed: "3.1 MB/s", eta: "00:12:30", chunkProgress: [60, 50, 40, 45, 30, 20, 35, 40] })
        seed("Concert recording (merging)", { status: "merging", progress: 99.2, totalSize: "1.1 GB", isDirect: false,
            qualityLabel: "1080p", speedHistory: [200, 300] })
        seed("debian-12.5.0-amd64-DVD-1.iso", { status: "downloading", progress: 37.4, totalSize: "3.7 GB",
            speed: "12.4 MB/s", eta: "00:04:12", category: "Apps",
            chunkProgress: [100, 80, 64, 52, 47, 33, 21, 9],
            speedHistory: [2100, 4800, 7300, 9900, 11800, 12600, 12100, 12900, 12400, 12700, 13100, 12400] })
        seed("Sixteen connections.zip", { status: "downloading", progress: 12.0, totalSize: "780 MB", speed: "24 MB/s",
            eta: "00:00:29", chunkProgress: [10, 12, 14, 9, 11, 13, 15, 12, 10, 9, 14, 12, 11, 13, 10, 12] })
        seed("Scheduled for tonight.mkv", { status: "scheduled", isDirect: false, qualityLabel: "720p",
            thumbnail: TestSupport.writePicture("pictures/tonight.png", 136, 84) })
        seed("Song of the week", { status: "queued", isDirect: false, isAudioOnly: true, qualityLabel: "Audio",
            priority: 2, category: "Audio" })
        Qt.callLater(openPopup)
    }

    function openPopup() {
        list.forceLayout()
        let row = null
        for (let i = 0; i < list.count; ++i) {
            const item = list.itemAtIndex(i)
            if (item && item.taskId === completedId) row = item
        }
        if (!row) return
        if (opens === "menu") row.showContextMenu(row, row.mapToItem(null, row.width - 240, 40))
        else if (opens === "rename") row.renameFile()
        else if (opens === "delete") row.confirmDeleteFile()
        else if (opens === "remove") row.confirmRemove()
        else if (opens === "properties") row.showProperties()
    }

    ListView {
        id: list
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6
        model: Provider.tasks
        delegate: DownloadRow { width: ListView.view.width }
    }
}
