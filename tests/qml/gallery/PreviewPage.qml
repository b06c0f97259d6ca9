import QtQuick
import QtQuick.Controls
import Zorbel
import ZorbelTest

// The media preview card for a YouTube video, a site video with several formats or a plain file,
// optionally with the format sheet, the rename dialog or the date and time pickers open over it.
Item {
    id: page
    // "youtube", "site" or "direct"
    property string kind: "youtube"
    // "", "formats", "rename", "date" or "time"
    property string overlay: ""
    // The tab the format sheet opens on.
    property int formatsTab: 0
    // The download button focused from the keyboard, with its focus mark.
    property bool keyFocus: false

    readonly property var previews: ({
        youtube: {
            title: "Mountain Trail Running — 4K Drone Footage of the Alps in Autumn (Full Route, No Music)",
            isYouTube: true, deliverableHeights: [1080, 720, 360], duration: 754, uploader: "Trail Stories",
            viewCount: "1.2M views", thumbnail: "qrc:/assets/icon/zorbel_splash.png",
            formats: [
                { formatId: "18", ext: "mp4", height: 360, vcodec: "avc1.42001E", acodec: "mp4a.40.2", filesize: 24117248 },
                { formatId: "22", ext: "mp4", height: 720, vcodec: "avc1.64001F", acodec: "mp4a.40.2", filesize: 73400320 },
                { formatId: "137", ext: "mp4", height: 1080, vcodec: "avc1.640028", acodec: "none", filesize: 157286400 },
                { formatId: "248", ext: "webm", height: 1080, vcodec: "vp9", acodec: "none", filesize: 121634816 },
                { formatId: "136", ext: "mp4", height: 720, vcodec: "avc1.4d401f", acodec: "none", filesize: 62914560 },
                { formatId: "140_audio_en.2", ext: "m4a", vcodec: "none", acodec: "mp4a.40.2", filesize: 12163481,
                  formatNote: "Audio 127kbps · English descriptive" },
                { formatId: "140_audio_en.4", ext: "m4a", vcodec: "none", acodec: "mp4a.40.2", filesize: 12163481,
                  formatNote: "Audio 127kbps · English (original)" },
                { formatId: "140_audio_de.3", ext: "m4a", vcodec: "none", acodec: "mp4a.40.2", filesize: 12163481,
                  formatNote: "Audio 127kbps · German" },
                { formatId: "251_audio_en.4", ext: "weba", vcodec: "none", acodec: "opus", filesize: 11010048,
                  formatNote: "Audio 137kbps · English (original)" },
            ]
        },
        site: {
            title: "Street food tour in the old town", duration: 95, uploader: "@citybites",
            viewCount: "48K",
            formats: [
                { formatId: "tt_480", ext: "mp4", height: 480, vcodec: "h264", acodec: "aac", quality: 1 },
                { formatId: "tt_1080", ext: "mp4", height: 1080, vcodec: "h264", acodec: "aac", quality: 2 },
                { formatId: "tt_audio", ext: "m4a", vcodec: "none", acodec: "aac" },
            ]
        },
        longDirect: {
            title: "Very long file name " + new Array(19).join("with-many-words-") + "end.tar.gz", isDirect: true,
            viewCount: "3.2 TB", formats: [{ formatId: "direct", ext: "gz", filesize: 3200000000000 }]
        },
        longSite: {
            title: new Array(12).join("An extremely long video title that goes on and on ") , duration: 360000,
            uploader: "@" + new Array(9).join("averyverylongchannelname"), viewCount: "1,234,567,890 views",
            formats: [
                { formatId: "a", ext: "mp4", height: 2160, vcodec: "av01.0.12M.10", acodec: "opus", quality: 3, filesize: 5300000000 },
                { formatId: "b", ext: "webm", height: 1440, vcodec: "vp9", acodec: "opus", quality: 2 },
                { formatId: "c", ext: "m4a", vcodec: "none", acodec: "aac" },
            ]
        },
        direct: {
            title: "annual-report-2025-final-version-approved.pdf", isDirect: true, viewCount: "4.3 MB",
            formats: [{ formatId: "direct", ext: "pdf", filesize: 4508876 }]
        }
    })

    Component.onCompleted: {
        TestSupport.setPreview(previews[kind])
        Qt.callLater(function() {
            if (overlay === "formats") { card.showFormats(); card.formatPicker.currentTab = formatsTab }
            else if (overlay === "rename") card.rename()
            else if (overlay === "date") card.schedule()
            else if (overlay === "time") { card.schedule(); card.datePicker.accept() }
            if (keyFocus) Qt.callLater(function() {
                const item = card.actions.item
                if (item.button) item.button.forceActiveFocus(Qt.TabFocusReason)
                else item.children[item.children.length - 1].children[0].button.forceActiveFocus(Qt.TabFocusReason)
            })
        })
    }

    Rectangle {
        anchors.fill: parent
        color: AppTheme.bg
    }
    MediaPreviewCard {
        id: card
        x: 16
        y: 16
        width: parent.width - 32
        url: kind.startsWith("long") ? "https://media.example/" + new Array(48).join("abcdefghij") : "https://media.example/watch/1"
    }
}
