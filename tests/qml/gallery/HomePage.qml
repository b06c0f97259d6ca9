import QtQuick
import QtQuick.Controls
import Zorbel
import ZorbelTest

// The home screen, empty or with tasks and the banners, or with one of its dialogs open.
Item {
    id: page
    // "empty", "full", "torrents", "install", "extension" or "close-no-tray"
    property string variant: "empty"

    HomeScreen {
        id: home
        anchors.fill: parent
        startWork: false
    }

    Component {
        id: closeDialog
        CloseWithoutTrayDialog {}
    }

    Component.onCompleted: {
        if (variant === "empty") return
        if (variant === "preview") {
            // A preview under a banner: on a small window the box, the chips and the list keep room.
            TestSupport.seedTask("holiday-video-1080p.mp4")
            TestSupport.setHomeState({ clipboardSuggestion: "https://example.com/files/a-rather-long-name-for-a-file-2026.zip" })
            TestSupport.setPreview({ title: "Street food tour in the old town", duration: 95, uploader: "@citybites", viewCount: "48K",
                formats: [{ formatId: "a", ext: "mp4", height: 480, vcodec: "h264", acodec: "aac", quality: 1 },
                          { formatId: "b", ext: "mp4", height: 1080, vcodec: "h264", acodec: "aac", quality: 2 }] })
            home.urlBox.text = "https://media.example/watch/1"
            return
        }
        if (variant === "long") {
            const longUrl = "https://downloads.example.org/" + new Array(48).join("abcdefghij") + ".bin"
            const a = TestSupport.seedTask("Very long file name " + new Array(12).join("with-many-words-") + "end.mkv")
            TestSupport.setProgress(a, 12.5, 5400000000)
            const b = TestSupport.seedTask(longUrl)
            TestSupport.setProgress(b, 1, 0)
            TestSupport.setHomeState({ clipboardSuggestion: longUrl })
            home.urlBox.text = longUrl
            return
        }
        const names = ["holiday-video-1080p.mp4", "concert-live.mkv", "ubuntu-24.04-desktop-amd64.iso"]
        const ids = names.map(function(n) { return TestSupport.seedTask(n) })
        TestSupport.setProgress(ids[0], 42.5, 3565158) // 3.4 MB/s
        TestSupport.setStatus(ids[2], "completed")
        if (variant === "full") {
            home.pendingUpdate = { version: "2.1.0", url: "https://example.com/zorbel", hasSetup: false }
            TestSupport.setHomeState({ installer: "/tmp/zorbel-setup.deb",
                                       clipboardSuggestion: "https://example.com/files/a-rather-long-name-for-a-file-2026.zip",
                                       loginUrl: "https://example.com/login" })
            home.urlBox.text = "https://example.com/files/holiday-video-1080p.mp4"
        } else if (variant === "torrents") {
            home.tab = 1
        } else if (variant === "install") {
            TestSupport.setHomeState({ installer: "/tmp/zorbel-setup.deb" })
            home.installDialog.open()
        } else if (variant === "extension") {
            TestSupport.setHomeState({ extension: { browser: "Firefox", id: "zorbel@example.org" } })
        } else if (variant === "close-no-tray") {
            closeDialog.createObject(page).open()
        }
    }
}
