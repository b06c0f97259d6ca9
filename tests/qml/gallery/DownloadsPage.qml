import QtQuick
import QtQuick.Controls
import Zorbel
import ZorbelTest

// The Downloads tab with tasks in several states, the Video chip chosen, and the status bar.
Item {
    id: page
    // "list", "empty" or "nomatch"
    property string variant: "list"

    Component.onCompleted: {
        if (variant === "empty") return
        const names = ["holiday-video-1080p.mp4", "concert-live.mkv", "podcast-episode-12.mp3",
                       "ubuntu-24.04-desktop-amd64.iso", "trailer.webm", "<b>markup</b> stays plain.mp4"]
        const ids = names.map(function(n) { return TestSupport.seedTask(n) })
        TestSupport.setProgress(ids[0], 42.5, 3565158) // 3.4 MB/s
        TestSupport.setStatus(ids[1], "merging")
        TestSupport.setStatus(ids[3], "completed")
        TestSupport.setStatus(ids[4], "paused", true)
        if (variant === "nomatch") {
            for (const id of ids) Provider.removeTask(id)
            TestSupport.seedTask("report.pdf")
        }
        tab.urlBox.text = "https://example.com/files/holiday-video-1080p.mp4"
    }

    DownloadsTab {
        id: tab
        anchors.top: parent.top
        anchors.bottom: bar.top
        anchors.bottomMargin: 4
        width: parent.width
        filter: page.variant === "list" ? DLFilter.All : DLFilter.Video
    }
    StatusBar { id: bar; anchors.bottom: parent.bottom; width: parent.width }
}
