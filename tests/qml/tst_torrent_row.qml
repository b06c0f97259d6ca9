import QtQuick
import QtQuick.Controls
import QtTest
import Zorbel
import ZorbelTest

ThemedPage {
    id: root
    width: 760
    height: 700

    ListView {
        id: list
        anchors.fill: parent
        spacing: 8
        model: Provider.torrents
        delegate: TorrentRow { width: ListView.view.width }
    }
    SnackBar {}

    TestCase {
        name: "TorrentRow"
        when: windowShown

        function init() {
            TestSupport.reset()
            // The last test's popups have finished closing: a modal one still fading out takes clicks.
            tryVerify(function() {
                const popups = Overlay.overlay.children
                for (let i = 0; i < popups.length; ++i) if (popups[i].visible) return false
                return true
            }, 3000, "no popup left open")
        }
        function cleanup() {
            for (let i = 0; i < list.count; ++i) {
                const item = list.itemAtIndex(i)
                if (item) for (const p of item._popups.slice()) p.close()
            }
            TestSupport.reset()
        }

        property int serial: 0
        function hash() {
            ++serial
            const digits = String(serial)
            return new Array(41 - digits.length).join("a") + digits
        }
        function files(n, selected) {
            const list = []
            for (let i = 0; i < n; ++i) list.push({ path: "f" + i + ".bin", size: 1000, selected: i < selected })
            return list
        }
        function seed(fields) {
            if (!fields.id) fields.id = hash()
            if (!fields.name) fields.name = "Some torrent"
            TestSupport.seedTorrent(fields)
            list.forceLayout()
            for (let i = 0; i < list.count; ++i) {
                const item = list.itemAtIndex(i)
                if (item && item.torrentId === fields.id) return item
            }
            return null
        }
        function torrent(id) { return Provider.torrents.get(Provider.torrents.indexOf(id)) }
        function sameColour(a, b) { return Qt.colorEqual(Qt.rgba(a.r, a.g, a.b, 1), Qt.rgba(b.r, b.g, b.b, 1)) }
        function openMenu(r) {
            const menu = r.showMenu(findChild(r, "more"))
            tryCompare(menu, "opened", true)
            tryVerify(function() { return menu.height > 48 })
            return menu
        }
        function entry(menu, id) {
            for (let i = 0; i < menu.count; ++i) if (menu.itemAt(i).objectName === id) return menu.itemAt(i)
            return null
        }
        function choose(r, id) {
            const menu = openMenu(r)
            const e = entry(menu, id)
            verify(e, "the menu offers " + id)
            mouseClick(e)
            tryVerify(function() { return menu.visible !== true })
        }
        function last(r) { return r._popups[r._popups.length - 1] }

        function test_rowShowsItsStatus_data() {
            return [
                { tag: "parsing", status: "parsing", badge: "Queued", tint: "textHint", border: "border", action: "" },
                { tag: "fetching", status: "fetching", badge: "Fetching metadata", tint: "accent", border: "accent", action: "pause" },
                { tag: "queued", status: "queued", badge: "Queued", tint: "accent", border: "border", action: "resume" },
                { tag: "downloading", status: "downloading", badge: "Downloading", tint: "primary", border: "primary",
                  action: "pause", progress: true },
                { tag: "seeding", status: "seeding", badge: "Seeding", tint: "success", border: "border", action: "pause",
                  progress: true },
                { tag: "paused", status: "paused", badge: "Paused", tint: "warning", border: "warning", action: "resume",
                  progress: true },
                { tag: "completed", status: "completed", badge: "Completed", tint: "success", border: "success", action: "",
                  progress: true },
                { tag: "error", status: "error", badge: "Error", tint: "error", border: "error", action: "resume",
                  error: "No peers found — check your internet connection" },
                { tag: "error without a message", status: "error", badge: "Error", tint: "error", border: "error",
                  action: "resume" },
            ]
        }
        function test_rowShowsItsStatus(data) {
            const r = seed({ status: data.status, progress: 40, errorMessage: data.error, files: files(2, 2) })
            const badge = findChild(r, "badge")
            compare(badge.text, data.badge)
            verify(sameColour(badge.tint, AppTheme[data.tint]), "badge " + badge.tint)
            const border = findChild(r, "card").border.color
            verify(sameColour(border, AppTheme[data.border]), "border " + border)
            compare(border.a.toFixed(2), "0.40")
            compare(findChild(r, "pause").visible, data.action === "pause")
            compare(findChild(r, "resume").visible, data.action === "resume")
            if (data.action === "resume") verify(sameColour(findChild(r, "resume").tint, AppTheme.success))
            if (data.action === "pause") verify(sameColour(findChild(r, "pause").tint, AppTheme.warning))
            compare(findChild(r, "progressBlock").visible, data.progress === true)
            if (data.progress) compare(findChild(r, "percentText").text, "40.0%")
            compare(findChild(r, "errorLine").visible, data.error !== undefined)
            if (data.error) compare(findChild(r, "errorText").text, data.error)
        }

        function test_detailLineAndCounts() {
            const r = seed({ status: "downloading", files: files(10, 3), peers: 0, seeds: 5, speed: "2 MB/s", eta: "" })
            compare(findChild(r, "filesText").text, "3 files")
            verify(findChild(r, "sizeText").visible)
            compare(findChild(r, "sizeText").text, "3 KB", "the size of the three chosen files")
            compare(findChild(r, "peers").visible, false, "no peers: no count")
            compare(findChild(r, "seeds").visible, true)
            compare(findChild(r, "seedsText").text, "5")
            compare(findChild(r, "speedText").visible, true)
            compare(findChild(r, "etaText").visible, false)
            const props = r.showProperties()
            compare(findChild(props.column, "propFiles").value, "10", "every file, selected or not")
            compare(findChild(props.column, "propSize").value, "3 KB", "what is downloaded")
            props.close()

            const magnet = seed({ status: "fetching", magnetUri: "magnet:?xt=urn:btih:" + hash() })
            compare(findChild(magnet, "sizeText").visible, false, "size 0: no size")
            compare(findChild(magnet, "filesText").text, "Looking for peers")
        }

        function test_menuEntriesPerState_data() {
            const d = "divider"
            const m = "magnet:?xt=urn:btih:0123"
            return [
                { tag: "one-file completed", f: { status: "completed", progress: 100, files: files(1, 1), magnetUri: m },
                  ids: ["open_file", "open_with", "open_location", "copy_magnet", d, "remove", "delete_file", d, "properties"] },
                { tag: "multi-file completed", f: { status: "completed", progress: 100, files: files(3, 3) },
                  ids: ["open_location", d, "remove", "delete_file", d, "properties"] },
                { tag: "downloading", f: { status: "downloading", progress: 5, files: files(1, 1), magnetUri: m },
                  ids: ["open_location", "pause", "copy_magnet", d, "remove", "delete_file", d, "properties"] },
                { tag: "queued at 0", f: { status: "queued", progress: 0 }, ids: ["resume", d, "remove", "delete_file", d, "properties"] },
                { tag: "fetching", f: { status: "fetching", progress: 0 }, ids: ["pause", d, "remove", "delete_file", d, "properties"] },
                { tag: "error", f: { status: "error", progress: 0, magnetUri: m },
                  ids: ["resume", "copy_magnet", d, "remove", "delete_file", d, "properties"], resume: "Retry" },
                { tag: "paused", f: { status: "paused", progress: 30 },
                  ids: ["open_location", "resume", d, "remove", "delete_file", d, "properties"], resume: "Resume" },
            ]
        }
        // The first click on the More-actions button opens the full menu, and the menu keeps its
        // entries through a collection of the script engine while it is open.
        function test_menuEntriesPerState(data) {
            const r = seed(data.f)
            waitForItemPolished(findChild(r, "more").parent)
            mouseClick(findChild(r, "more"))
            tryVerify(function() { return r._popups.length === 1 }, 3000, "one click opens the menu")
            const menu = r._popups[0]
            tryCompare(menu, "opened", true)
            wait(0)
            gc()
            wait(0) // what the collection let go of is deleted by now
            compare(menu.ids(), data.ids)
            const entries = data.ids.filter(function(id) { return id !== "divider" }).length
            // The list lays its entries out at its first polish, a moment after the menu opens.
            const laidOut = 48 * entries + 16 * (data.ids.length - entries)
            for (let i = 0; i < 500 && menu.contentItem.contentHeight < laidOut; ++i) wait(10)
            verify(menu.contentItem.contentHeight >= laidOut, "every entry laid out: " + menu.contentItem.contentHeight)
            if (data.resume) compare(entry(menu, "resume").text, data.resume)
            if (entry(menu, "copy_magnet")) compare(entry(menu, "copy_magnet").text, "Copy URL")
            menu.close()
        }

        function test_tapOpensTheFileActionsOnlyOnceSomethingArrived() {
            const none = seed({ status: "queued", progress: 0, files: files(1, 1) })
            mouseClick(findChild(none, "card"), 300, 20)
            wait(50)
            compare(none._popups.length, 0, "progress 0: a tap does nothing")

            TestSupport.makeFile("f0.bin")
            const one = seed({ status: "completed", progress: 100, files: files(1, 1) })
            mouseClick(findChild(one, "card"), 300, 20)
            tryVerify(function() { return one._popups.length === 1 })
            const sheet = last(one)
            tryCompare(sheet, "opened", true)
            verify(findChild(sheet.column, "open_file").visible)
            verify(findChild(sheet.column, "open_with").visible)
            mouseClick(findChild(sheet.column, "open_file"))
            tryVerify(function() { return TestSupport.shellCalls().length === 1 })
            compare(TestSupport.shellCalls()[0], "openDownloadedFile " + TestSupport.downloadDir() + "/f0.bin")

            const many = seed({ status: "completed", progress: 100, files: files(3, 3), name: "Pack" })
            const actions = many.showActions()
            tryCompare(actions, "opened", true)
            compare(findChild(actions.column, "open_file").visible, false, "a multi-file torrent has no main file")
            compare(findChild(actions.column, "open_with").visible, false)
            TestSupport.setShellAnswer(false)
            mouseClick(findChild(actions.column, "open_location"))
            const folder = TestSupport.downloadDir() + "/Pack"
            tryCompare(TestSupport, "lastNotice", "No file manager found — path copied\n" + folder)
            compare(TestSupport.lastNoticeMs, 3000)
            compare(Clipboard.text(), folder)
        }

        // The main file moved or deleted since: Open File and Open with say it is gone, with the
        // path it had, and nothing goes to the desktop.
        function test_aMainFileMovedOrDeletedSinceIsSaidToBeGone_data() {
            return [{ tag: "Open File", id: "open_file" }, { tag: "Open with", id: "open_with" }]
        }
        function test_aMainFileMovedOrDeletedSinceIsSaidToBeGone(data) {
            const r = seed({ status: "completed", progress: 100, files: [{ path: "moved away.bin", size: 1000, selected: true }] })
            const path = TestSupport.downloadDir() + "/moved away.bin"
            verify(!TestSupport.fileExists(path))
            choose(r, data.id)
            tryCompare(TestSupport, "lastNotice", "The file is no longer there — it was moved or deleted\n" + path)
            compare(TestSupport.shellCalls(), [])
        }

        function test_openFileFallsBackToTheClipboardWhenNothingOpensIt() {
            TestSupport.makeFile("f0.bin")
            const r = seed({ status: "completed", progress: 100, files: files(1, 1) })
            TestSupport.setShellAnswer(false)
            choose(r, "open_file")
            const folder = TestSupport.downloadDir()
            tryCompare(TestSupport, "lastNotice", "No application can open this file — its folder path is copied\n" + folder)
            compare(Clipboard.text(), folder)
            compare(TestSupport.shellCalls(), ["openDownloadedFile " + folder + "/f0.bin"])
        }

        function test_menuActions() {
            const m = "magnet:?xt=urn:btih:" + hash()
            const r = seed({ status: "paused", progress: 10, magnetUri: m, files: files(1, 1) })
            const id = r.torrentId
            choose(r, "copy_magnet")
            compare(Clipboard.text(), m)
            tryCompare(TestSupport, "lastNotice", "URL copied")
            // The torrent service is asked to start it again: a magnet link without its metadata
            // fetches it first (and fails without peers).
            choose(r, "resume")
            tryVerify(function() { return ["fetching", "error"].indexOf(torrent(id).status) >= 0 })
            // The remove entry, on a failed torrent (the state the service used to leave this one in).
            const failed = seed({ status: "error", progress: 0, magnetUri: m, files: files(1, 1) })
            const before = Provider.torrents.count
            choose(failed, "remove")
            compare(Provider.torrents.count, before - 1)
        }

        function test_propertiesRows_data() {
            return [
                { tag: "downloading magnet", f: { status: "downloading", peers: 7, utpPeers: 3, magnetUri: "magnet:?xt=urn:btih:x",
                    files: files(10, 3), addedAt: new Date(2026, 0, 1, 0, 7) },
                  status: "Downloading", peers: "7  ·  uTP 3", magnet: true, files: "10", added: "2026-01-01 00:07" },
                { tag: "paused .torrent", f: { status: "paused", peers: 7, torrentFilePath: "/d/x.torrent", files: files(1, 1) },
                  status: "Paused", peers: "", magnet: false, files: "1" },
                { tag: "seeding", f: { status: "seeding", peers: 0, utpPeers: 0, files: files(2, 2) },
                  status: "Seeding", peers: "0  ·  uTP 0", magnet: false, files: "2" },
            ]
        }
        function test_propertiesRows(data) {
            const r = seed(data.f)
            choose(r, "properties")
            const sheet = last(r)
            tryCompare(sheet, "opened", true)
            const c = sheet.column
            compare(findChild(c, "propName").value, "Some torrent")
            compare(findChild(c, "propType").value, "Torrent")
            compare(findChild(c, "propStatus").value, data.status)
            compare(findChild(c, "propFiles").value, data.files)
            compare(findChild(c, "propPeers").visible, data.peers !== "")
            if (data.peers) compare(findChild(c, "propPeers").value, data.peers)
            compare(findChild(c, "propHash").value, r.torrentId)
            compare(findChild(c, "propHash").copyable, true)
            compare(findChild(c, "propMagnet").visible, data.magnet)
            const many = (data.f.files || []).length >= 2
            compare(findChild(c, "propPath").value, TestSupport.downloadDir() + (many ? "/Some torrent" : ""))
            if (data.added) compare(findChild(c, "propAdded").value, data.added)
            sheet.close()
        }

        function test_deleteWithFiles_data() {
            return [
                { tag: "confirmed", how: "confirm", removed: true },
                { tag: "declined", how: "cancel", removed: false },
                { tag: "dismissed", how: "escape", removed: false },
            ]
        }
        function test_deleteWithFiles(data) {
            const id = hash()
            const data1 = TestSupport.makeFile("Pack/a.bin")
            const data2 = TestSupport.makeFile("Pack/sub/b.bin")
            const resume = TestSupport.makeFile("." + id + ".resume")
            const outside = TestSupport.makeFile("other.bin")
            const r = seed({ id: id, name: "Pack", status: "completed", progress: 100,
                             files: [{ path: "a.bin", size: 6 }, { path: "sub/b.bin", size: 6 }] })
            choose(r, "delete_file")
            const dialog = last(r)
            tryCompare(dialog, "opened", true)
            compare(dialog.title, "Delete file?")
            if (data.how === "escape") keyClick(Qt.Key_Escape)
            else mouseClick(findChild(dialog.footer, data.how + "Button"))
            tryVerify(function() { return dialog.visible !== true })
            if (data.removed) tryCompare(TestSupport, "lastNotice", "File deleted from device")
            else wait(50)
            compare(Provider.torrents.count, data.removed ? 0 : 1)
            compare(TestSupport.fileExists(data1), !data.removed)
            compare(TestSupport.fileExists(data2), !data.removed)
            compare(TestSupport.fileExists(resume), !data.removed)
            verify(TestSupport.fileExists(outside), "nothing outside the torrent")
            compare(TestSupport.lastNotice, data.removed ? "File deleted from device" : "")
        }
    }
}
