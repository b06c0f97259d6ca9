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
        spacing: 6
        model: Provider.tasks
        delegate: DownloadRow { width: ListView.view.width }
    }
    SnackBar {}

    TestCase {
        name: "DownloadRow"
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
            closePopups()
            TestSupport.reset()
        }

        function closePopups() {
            for (let i = 0; i < list.count; ++i) {
                const item = list.itemAtIndex(i)
                if (item) for (const p of item._popups.slice()) p.close()
            }
        }

        // A task in the given state, and its row.
        function seed(fields, title) {
            const id = TestSupport.seedTask(title || "clip.mp4")
            TestSupport.setTask(id, fields)
            list.forceLayout()
            return row(id)
        }
        function row(id) {
            for (let i = 0; i < list.count; ++i) {
                const item = list.itemAtIndex(i)
                if (item && item.taskId === id) return item
            }
            return null
        }
        function task(id) { return Provider.tasks.get(Provider.tasks.indexOf(id)) }
        function shownButtons(r) {
            const strip = findChild(r, "actions")
            const names = []
            for (let i = 0; i < strip.children.length; ++i)
                if (strip.children[i].visible) names.push(strip.children[i].objectName)
            return names
        }
        // A click on a button of the strip once the strip has placed its buttons, as a person sees them.
        function press(r, name) {
            waitForItemPolished(findChild(r, "actions"))
            mouseClick(findChild(r, name))
        }
        function calls(expected) {
            tryVerify(function() { return JSON.stringify(TestSupport.shellCalls()) === JSON.stringify(expected) }, 3000,
                      "shell calls " + JSON.stringify(TestSupport.shellCalls()))
        }
        function closed(p) { tryVerify(function() { return p.visible !== true }) }
        function sameColour(a, b) { return Qt.colorEqual(Qt.rgba(a.r, a.g, a.b, 1), Qt.rgba(b.r, b.g, b.b, 1)) }
        function entry(menu, id) {
            for (let i = 0; i < menu.count; ++i) if (menu.itemAt(i).objectName === id) return menu.itemAt(i)
            return null
        }
        function choose(r, id) {
            const menu = r.showContextMenu(findChild(r, "more"))
            tryCompare(menu, "opened", true)
            // Laid out: its entries are where a click goes.
            tryVerify(function() { return menu.height > 48 })
            const e = entry(menu, id)
            verify(e, "the menu offers " + id)
            mouseClick(e)
            tryCompare(menu, "visible", false)
        }

        function test_rowShowsItsState_data() {
            const eight = [100, 80, 64, 52, 47, 33, 21, 9]
            const sixteen = [5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5]
            return [
                { tag: "queued, priority 5", f: { status: "queued" }, buttons: ["more"], badge: "Queued",
                  tint: "accent", border: "accent", chip: "", inQueue: true },
                { tag: "queued, priority 1", f: { status: "queued", priority: 1 }, buttons: ["more"], badge: "Queued",
                  tint: "accent", border: "accent", chip: "P1", inQueue: true },
                { tag: "scheduled", f: { status: "scheduled", priority: 2 }, buttons: ["more"], badge: "Scheduled",
                  tint: "accent", border: "accent" },
                { tag: "downloading, 8 chunks, 2 samples",
                  f: { status: "downloading", progress: 42.5, speed: "1.2 MB/s", eta: "00:10", chunkProgress: eight, speedHistory: [10, 20] },
                  buttons: ["pause", "cancel", "more"], badge: "Downloading", tint: "primary", border: "primary",
                  progress: true, bars: true, chunks: "8", chart: true, percent: "42.5%", speed: "1.2 MB/s", eta: "00:10" },
                { tag: "downloading, 16 chunks, 1 sample",
                  f: { status: "downloading", progress: 3, chunkProgress: sixteen, speedHistory: [10] },
                  buttons: ["pause", "cancel", "more"], badge: "Downloading", tint: "primary", border: "primary",
                  progress: true, bars: false, chunks: "16", chart: false, percent: "3.0%" },
                { tag: "downloading, no chunk list", f: { status: "downloading", progress: 1, chunkProgress: null },
                  buttons: ["pause", "cancel", "more"], badge: "Downloading", tint: "primary", border: "primary",
                  progress: true, bars: false, chunks: "", chart: false, percent: "1.0%" },
                { tag: "merging", f: { status: "merging", progress: 99 }, buttons: ["pause", "cancel", "more"],
                  badge: "Merging", tint: "warning", border: "primary", progress: true, percent: "99.0%" },
                { tag: "downloading, paused by the user",
                  f: { status: "downloading", isPaused: true, progress: 42.5, speed: "1.2 MB/s", eta: "00:10", chunkProgress: eight },
                  buttons: ["resume", "more"], badge: "Paused", tint: "warning", border: "primary", progress: true,
                  bars: true, chunks: "", percent: "42.5%", paused: true, speed: "", eta: "" },
                { tag: "paused status", f: { status: "paused", progress: 10 }, buttons: ["pause", "resume", "cancel", "more"],
                  badge: "Paused", tint: "warning", border: "warning", progress: true, percent: "10.0%" },
                { tag: "completed with a file", f: { status: "completed", progress: 100, filePath: "/d/clip.mp4" },
                  buttons: ["open", "remove", "more"], badge: "Completed", tint: "success", border: "success", done: true },
                { tag: "completed without a file path", f: { status: "completed", progress: 100 },
                  buttons: ["remove", "more"], badge: "Completed", tint: "success", border: "success", done: true },
                { tag: "error with a message", f: { status: "error", errorMessage: "Connection failed", retryCount: 2 },
                  buttons: ["retry", "remove", "more"], badge: "Error", tint: "error", border: "error", error: true, retries: "×2" },
                { tag: "error without a message", f: { status: "error" }, buttons: ["retry", "remove", "more"],
                  badge: "Error", tint: "error", border: "error", error: false },
                { tag: "cancelled", f: { status: "cancelled" }, buttons: ["retry", "remove", "more"], badge: "Cancelled",
                  tint: "textHint", border: "border" },
            ]
        }
        function test_rowShowsItsState(data) {
            const r = seed(data.f)
            compare(shownButtons(r), data.buttons)
            const badge = findChild(r, "badge")
            compare(badge.text, data.badge)
            verify(sameColour(badge.tint, AppTheme[data.tint]), "badge colour " + badge.tint)
            const border = findChild(r, "card").border.color
            verify(sameColour(border, AppTheme[data.border]), "border colour " + border)
            compare(border.a.toFixed(2), "0.40")
            const chip = findChild(r, "priorityChip")
            compare(chip.visible, (data.chip || "") !== "")
            if (data.chip) compare(findChild(r, "priorityText").text, data.chip)
            compare(findChild(r, "inQueue").visible, data.inQueue === true)
            compare(findChild(r, "progressBlock").visible, data.progress === true)
            compare(findChild(r, "doneBar").visible, data.done === true)
            compare(findChild(r, "errorLine").visible, data.error === true)
            compare(findChild(r, "retries").visible, data.retries !== undefined)
            if (data.retries) compare(findChild(r, "retriesText").text, data.retries)
            if (!data.progress) return
            compare(findChild(r, "chunkBars").visible, data.bars === true)
            if (data.bars) compare(findChild(r, "chunkBars").count, 8)
            compare(findChild(r, "chunkCount").visible, (data.chunks || "") !== "")
            if (data.chunks) compare(findChild(r, "chunkCount").text, data.chunks)
            compare(findChild(r, "speedChart").visible, data.chart === true)
            compare(findChild(r, "percentText").text, data.percent)
            compare(findChild(r, "pausedFigure").visible, data.paused === true)
            if (data.speed !== undefined) compare(findChild(r, "speedText").visible, data.speed !== "")
            if (data.eta !== undefined) compare(findChild(r, "etaText").visible, data.eta !== "")
        }

        function test_chunkBarsRunFromPrimaryToAccentAndFullOnesAreSuccess() {
            const r = seed({ status: "downloading", chunkProgress: [10, 20, 30, 40, 50, 60, 70, 100] })
            const bars = findChild(r, "chunkBars")
            verify(sameColour(bars.fillColor(0), AppTheme.primary))
            verify(sameColour(bars.fillColor(6), Qt.rgba(
                AppTheme.primary.r + (AppTheme.accent.r - AppTheme.primary.r) * 6 / 7,
                AppTheme.primary.g + (AppTheme.accent.g - AppTheme.primary.g) * 6 / 7,
                AppTheme.primary.b + (AppTheme.accent.b - AppTheme.primary.b) * 6 / 7, 1)))
            verify(sameColour(bars.fillColor(7), AppTheme.success))
            const first = findChild(findChild(bars, "chunk0"), "fill")
            compare(first.width, findChild(bars, "chunk0").width * 0.1)
        }

        function test_detailLine() {
            const r = seed({ status: "completed", category: "Other", totalSize: "12 MB", filePath: "/d/a.bin" })
            compare(findChild(r, "categoryText").text, "Other")
            compare(findChild(r, "categoryIcon").name, "folder")
            compare(findChild(r, "kindText").text, "Direct download")
            verify(findChild(r, "sizeChip").visible)
            const v = seed({ status: "queued", category: "Videos", isDirect: false, qualityLabel: "720p", totalSize: "" }, "v")
            compare(findChild(v, "categoryIcon").name, "videocam")
            compare(findChild(v, "kindText").text, "720p")
            verify(!findChild(v, "sizeChip").visible)
        }

        // In French and Arabic every entry of a finished row's menu shows its label whole.
        function test_menuEntriesShowTheirWholeLabel_data() {
            return [{ tag: "en", lang: "en" }, { tag: "fr", lang: "fr" }, { tag: "ar", lang: "ar" }]
        }
        function test_menuEntriesShowTheirWholeLabel(data) {
            Provider.setLanguage(data.lang)
            const r = seed({ status: "completed", progress: 100, filePath: TestSupport.makeFile("Other/clip.mp4") })
            const menu = r.showContextMenu(findChild(r, "more"))
            tryCompare(menu, "opened", true)
            tryVerify(function() { return menu.height > 48 })
            let entries = 0
            for (let i = 0; i < menu.count; ++i) {
                const e = menu.itemAt(i)
                if (!e || e.entryColor === undefined) continue
                ++entries
                verify(e.contentItem.implicitWidth <= e.availableWidth + 0.5,
                       e.objectName + " \"" + e.text + "\" needs " + e.contentItem.implicitWidth + " of " + e.availableWidth)
            }
            verify(entries >= 5, "entries: " + entries)
            const at = menu.background.mapToItem(Overlay.overlay, 0, 0)
            verify(at.x >= -0.5 && at.x + menu.background.width <= Overlay.overlay.width + 0.5,
                   "the menu stays in the window: " + at.x + " + " + menu.background.width + " of " + Overlay.overlay.width)
            menu.close()
            Provider.setLanguage("en")
        }

        function test_longErrorIsCutAfterTwoLines() {
            const message = new Array(60).join("The server refused the download. ")
            const r = seed({ status: "error", errorMessage: message })
            const text = findChild(r, "errorText")
            verify(text.visible)
            compare(text.lineCount, 2)
            verify(text.truncated)
        }

        function test_thumbnailFallsBackToThePlaceholder_data() {
            return [
                { tag: "no thumbnail", thumb: null },
                { tag: "a picture that fails", thumb: "/img/missing.png" },
            ]
        }
        function test_thumbnailFallsBackToThePlaceholder(data) {
            const url = data.thumb ? TestSupport.origin + data.thumb : null
            const r = seed({ status: "queued", isDirect: false, thumbnail: url })
            const picture = findChild(r, "picture")
            if (url) tryCompare(picture, "status", Image.Error, 5000)
            verify(findChild(r, "placeholder").visible)
            verify(!picture.visible)
            verify(!findChild(r, "fileTile").visible)
        }

        function test_titleLineShowsTheMediaTitleNotTheCustomName() {
            const r = seed({ status: "queued", customName: "my name" }, "<b>Media</b> title")
            const title = findChild(r, "title")
            compare(title.text, "<b>Media</b> title")
            compare(title.textFormat, Text.PlainText)
        }

        function test_buttonsReachTheProvider() {
            const r = seed({ status: "downloading", progress: 5 })
            const id = r.taskId
            press(r, "pause")
            compare(task(id).isPaused, true)
            compare(shownButtons(r), ["resume", "more"], "the same row, rebuilt by the notification")
            press(r, "resume")
            compare(task(id).isPaused, false)
            press(r, "cancel")
            compare(task(id).status, "cancelled")
            press(r, "retry")
            verify(task(id).status !== "cancelled")
            TestSupport.setTask(id, { status: "completed", filePath: TestSupport.makeFile("kept.bin") })
            press(r, "open")
            compare(TestSupport.shellCalls(), ["openDownloadedFile " + task(id).filePath])
            const path = task(id).filePath
            press(r, "remove")
            // It asks first.
            const dialog = r._popups[r._popups.length - 1]
            tryCompare(dialog, "opened", true)
            mouseClick(findChild(dialog.footer, "confirmButton"))
            compare(Provider.tasks.count, 0)
            verify(TestSupport.fileExists(path), "Remove keeps the finished file")
        }

        function test_tapOpensOnlyAFinishedFile() {
            const without = seed({ status: "completed", progress: 100 }, "a")
            mouseClick(findChild(without, "card"), 200, 20)
            compare(TestSupport.shellCalls(), [])
            const file = TestSupport.makeFile("b.mp4")
            const withFile = seed({ status: "completed", progress: 100, filePath: file }, "b")
            mouseClick(findChild(withFile, "card"), 200, 20)
            compare(TestSupport.shellCalls(), ["openDownloadedFile " + file])
        }

        function test_rightClickOpensTheMenuAtThePointerAndLongPressAtTheCorner() {
            const r = seed({ status: "queued" })
            const card = findChild(r, "card")
            mouseClick(card, 300, 30, Qt.RightButton)
            tryVerify(function() { return r._popups.length === 1 }, 3000, "a right click")
            let menu = r._popups[0]
            tryCompare(menu, "opened", true)
            const at = card.mapToItem(Overlay.overlay, 300, 30)
            compare(Math.round(menu.x), Math.round(at.x))
            compare(Math.round(menu.y), Math.round(at.y))
            menu.close()
            tryVerify(function() { return r._popups.length === 0 })

            mousePress(card, 300, 30)
            tryVerify(function() { return r._popups.length === 1 }, 3000, "a long press")
            mouseRelease(card, 300, 30)
            menu = r._popups[0]
            tryCompare(menu, "opened", true)
            const corner = card.mapToItem(Overlay.overlay, 0, card.height)
            compare(Math.round(menu.y), Math.round(corner.y))
            menu.close()
        }

        function test_menuEntriesPerState_data() {
            const d = "divider"
            return [
                { tag: "queued", f: { status: "queued" }, ids: ["copy_url", d, "priority_up", "priority_down", d, "properties"] },
                { tag: "scheduled", f: { status: "scheduled" }, ids: ["copy_url", d, "properties"] },
                { tag: "downloading", f: { status: "downloading" }, ids: ["copy_url", d, "pause", d, "cancel", d, "properties"] },
                { tag: "merging", f: { status: "merging" }, ids: ["copy_url", d, "pause", d, "cancel", d, "properties"] },
                { tag: "downloading, held", f: { status: "downloading", isPaused: true },
                  ids: ["copy_url", d, "resume", d, "cancel", d, "properties"] },
                { tag: "completed with a file", f: { status: "completed", filePath: "/d/clip.mp4" },
                  ids: ["open_file", "open_with", "open_location", "rename", d, "copy_url", d, "remove", "delete_file", d, "properties"] },
                { tag: "completed without a file", f: { status: "completed" }, ids: ["copy_url", d, "remove", d, "properties"] },
                { tag: "error", f: { status: "error" }, ids: ["copy_url", d, "retry", d, "remove", d, "properties"] },
                { tag: "cancelled", f: { status: "cancelled" }, ids: ["copy_url", d, "retry", d, "remove", d, "properties"] },
            ]
        }
        // The first click on the More-actions button opens the full menu of the task's state, and
        // the menu keeps its entries while it is open, also through a collection of the script
        // engine (a running download keeps the engine collecting).
        function test_menuEntriesPerState(data) {
            const r = seed(data.f)
            press(r, "more")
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
            const props = entry(menu, "properties")
            compare(props.text, "Properties")
            menu.close()
        }

        function test_menuActionsChangeTheTask() {
            const r = seed({ status: "downloading", progress: 20 })
            const id = r.taskId
            choose(r, "pause")
            compare(task(id).isPaused, true)
            choose(r, "resume")
            compare(task(id).isPaused, false)
            choose(r, "cancel")
            compare(task(id).status, "cancelled")
            choose(r, "retry")
            verify(task(id).status !== "cancelled")
            compare(task(id).progress, 0)

            choose(r, "copy_url")
            compare(Clipboard.text(), task(id).url)
            tryCompare(TestSupport, "lastNotice", "URL copied")
            compare(TestSupport.lastNoticeMs, 2000)

            TestSupport.setTask(id, { status: "queued", priority: 2 })
            choose(r, "priority_up")
            compare(task(id).priority, 1)
            choose(r, "priority_up")
            compare(task(id).priority, 1, "not above the first place")
            compare(findChild(r, "priorityText").text, "P1")
            TestSupport.setTask(id, { priority: 8 })
            choose(r, "priority_down")
            choose(r, "priority_down")
            compare(task(id).priority, 9, "not below the last place")

            TestSupport.setTask(id, { status: "error" })
            choose(r, "remove")
            compare(Provider.tasks.count, 0)
        }

        function test_openEntriesGoToTheShell() {
            const path = TestSupport.makeFile("Videos/clip.mp4")
            const r = seed({ status: "completed", filePath: path })
            choose(r, "open_file")
            compare(TestSupport.shellCalls(), ["openDownloadedFile " + path])
            TestSupport.setShellAnswer(false)
            choose(r, "open_with")
            // No chooser: the file opens.
            calls(["openDownloadedFile " + path, "openWith " + path, "openDownloadedFile " + path])
        }

        // In Arabic a path in a notice reads left to right as one piece: "/tmp/…/Other", not
        // "tmp/…/Other/"; a category folder's label is the language's own.
        function test_aPathInArabicTextAndTheCategoryLabel() {
            const path = TestSupport.makeFile("Other/clip.bin")
            const id = seed({ status: "completed", filePath: path, category: "Other" }).taskId
            compare(findChild(row(id), "categoryText").text, "Other")
            Provider.setLanguage("fr")
            list.forceLayout()
            compare(findChild(row(id), "categoryText").text, "Autres")
            Provider.setLanguage("ar")
            list.forceLayout()
            compare(findChild(row(id), "categoryText").text, "أخرى")
            TestSupport.setShellAnswer(false)
            choose(row(id), "open_location")
            const folder = TestSupport.downloadDir() + "/Other"
            tryVerify(function() { return TestSupport.lastNotice.endsWith("\n\u2066" + folder + "\u2069") }, 3000, TestSupport.lastNotice)
            compare(Clipboard.text(), folder, "the clipboard gets the bare path")
            Provider.setLanguage("en")
        }

        function test_openLocationFallsBackToTheClipboard() {
            const path = TestSupport.makeFile("Videos/clip.mp4")
            const r = seed({ status: "completed", filePath: path })
            choose(r, "open_location")
            calls(["openFolder " + path])
            wait(20)
            compare(Notices.showing, false, "the file manager opened")

            TestSupport.setShellAnswer(false)
            choose(r, "open_location")
            const folder = TestSupport.downloadDir() + "/Videos"
            tryCompare(TestSupport, "lastNotice", "No file manager found — path copied\n" + folder)
            compare(TestSupport.lastNoticeMs, 3000)
            compare(Clipboard.text(), folder)
        }

        // Every way of opening a finished file: when the desktop opens nothing for it (no handler,
        // a failing one, not even its folder), its folder's path is copied with a notice that says
        // no application can open the file.
        function test_openFileFallsBackToTheClipboard_data() {
            return [
                { tag: "Open File in the menu", open: function(r) { choose(r, "open_file") }, calls: ["openDownloadedFile"] },
                { tag: "Open with in the menu", open: function(r) { choose(r, "open_with") },
                  calls: ["openWith", "openDownloadedFile"] },
                { tag: "the open button", open: function(r) { press(r, "open") }, calls: ["openDownloadedFile"] },
                { tag: "a tap on the card", open: function(r) { mouseClick(findChild(r, "card"), 200, 20) },
                  calls: ["openDownloadedFile"] },
            ]
        }
        // A finished file moved or deleted since it was downloaded: every way of opening it, or
        // its folder, says it is gone with the path it had, and nothing goes to the desktop (which
        // would open its folder, or nothing, without a word).
        function test_aFileMovedOrDeletedSinceIsSaidToBeGone_data() {
            return [
                { tag: "Open File in the menu", open: function(r) { choose(r, "open_file") } },
                { tag: "Open with in the menu", open: function(r) { choose(r, "open_with") } },
                { tag: "Open file location in the menu", open: function(r) { choose(r, "open_location") } },
                { tag: "the open button", open: function(r) { press(r, "open") } },
                { tag: "a tap on the card", open: function(r) { mouseClick(findChild(r, "card"), 200, 20) } },
            ]
        }
        function test_aFileMovedOrDeletedSinceIsSaidToBeGone(data) {
            const path = TestSupport.downloadDir() + "/Videos/moved away.mp4"
            verify(!TestSupport.fileExists(path))
            const r = seed({ status: "completed", filePath: path })
            data.open(r)
            tryCompare(TestSupport, "lastNotice", "The file is no longer there — it was moved or deleted\n" + path)
            compare(TestSupport.shellCalls(), [])
        }

        function test_openFileFallsBackToTheClipboard(data) {
            const path = TestSupport.makeFile("Documents/report.pdf")
            const folder = TestSupport.downloadDir() + "/Documents"
            const r = seed({ status: "completed", filePath: path })
            TestSupport.setShellAnswer(false)
            data.open(r)
            tryCompare(TestSupport, "lastNotice", "No application can open this file — its folder path is copied\n" + folder)
            compare(TestSupport.lastNoticeMs, 3000)
            compare(Clipboard.text(), folder)
            compare(TestSupport.shellCalls(), data.calls.map(function(c) { return c + " " + path }))

            // The desktop opened it: nothing is copied.
            TestSupport.reset()
            const again = seed({ status: "completed", filePath: TestSupport.makeFile("Documents/report.pdf") })
            const shown = TestSupport.noticesShown
            data.open(again)
            tryVerify(function() { return TestSupport.shellCalls().length === 1 })
            wait(20)
            compare(TestSupport.noticesShown, shown)
        }

        // Renames through the dialog; returns the notice.
        function rename(r, text) {
            const shown = TestSupport.noticesShown
            choose(r, "rename")
            const dialog = r._popups[r._popups.length - 1]
            tryCompare(dialog, "opened", true)
            const field = findChild(dialog.contentItem, "nameField") || dialog.contentItem
            verify(field.activeFocus, "the field has the focus at once")
            field.text = text
            mouseClick(findChild(dialog.footer, "saveButton"))
            tryVerify(function() { return TestSupport.noticesShown > shown }, 5000, "a notice")
            return TestSupport.lastNotice
        }

        function test_renameOnDisk() {
            const path = TestSupport.makeFile("clip.mp4")
            const r = seed({ status: "completed", filePath: path }, "Media title")
            const dir = TestSupport.downloadDir()
            compare(rename(r, "holiday"), "Renamed")
            verify(TestSupport.fileExists(dir + "/holiday.mp4"))
            verify(!TestSupport.fileExists(path))
            compare(task(r.taskId).filePath, dir + "/holiday.mp4")
            compare(findChild(r, "title").text, "holiday.mp4", "the title line names the renamed file")
            const sheet = r.showProperties()
            compare(findChild(sheet.column, "propName").value, "holiday.mp4", "the whole name with its extension")
            compare(findChild(sheet.column, "propPath").value, dir + "/holiday.mp4")
            sheet.close()

            Notices.hide()
            compare(rename(r, "holiday"), "Renamed", "the same name")
            verify(TestSupport.fileExists(dir + "/holiday.mp4"))
            Notices.hide()
            compare(rename(r, "   "), "Rename failed")
            Notices.hide()
            compare(rename(r, ""), "Rename failed")
            verify(TestSupport.fileExists(dir + "/holiday.mp4"), "unchanged after a failure")
            Notices.hide()
            compare(rename(r, "part.two"), "Renamed")
            verify(TestSupport.fileExists(dir + "/part.two"), "a dot inside: no extension added")
        }

        function test_renameDialogStartsWithTheCustomNameAndCancelChangesNothing() {
            const path = TestSupport.makeFile("clip.mp4")
            const r = seed({ status: "completed", filePath: path, customName: "my clip" }, "Media title")
            choose(r, "rename")
            const dialog = r._popups[r._popups.length - 1]
            tryCompare(dialog, "opened", true)
            compare(dialog.contentItem.text, "my clip")
            mouseClick(findChild(dialog.footer, "cancelButton"))
            closed(dialog)
            wait(30)
            compare(Notices.showing, false)
            verify(TestSupport.fileExists(path))
        }

        function test_renameByEnter() {
            const path = TestSupport.makeFile("clip.mp4")
            const r = seed({ status: "completed", filePath: path })
            choose(r, "rename")
            const dialog = r._popups[r._popups.length - 1]
            tryCompare(dialog, "opened", true)
            dialog.contentItem.text = "enter"
            keyClick(Qt.Key_Return)
            tryCompare(TestSupport, "lastNotice", "Renamed")
            verify(TestSupport.fileExists(TestSupport.downloadDir() + "/enter.mp4"))
        }

        function test_deleteWithFile_data() {
            return [
                { tag: "confirmed", how: "confirm", removed: true },
                { tag: "declined", how: "cancel", removed: false },
                { tag: "dismissed", how: "escape", removed: false },
            ]
        }
        function test_deleteWithFile(data) {
            const path = TestSupport.makeFile("doomed.zip")
            const r = seed({ status: "completed", filePath: path })
            choose(r, "delete_file")
            const dialog = r._popups[r._popups.length - 1]
            tryCompare(dialog, "opened", true)
            compare(dialog.title, "Delete file?")
            if (data.how === "escape") keyClick(Qt.Key_Escape)
            else mouseClick(findChild(dialog.footer, data.how + "Button"))
            closed(dialog)
            wait(30)
            compare(Provider.tasks.count, data.removed ? 0 : 1)
            compare(TestSupport.fileExists(path), !data.removed)
            compare(TestSupport.lastNotice, data.removed ? "File deleted from device" : "")
        }

        function test_propertiesRows_data() {
            return [
                { tag: "completed", f: { status: "completed", filePath: "/d/clip.mp4", totalSize: "12 MB",
                                         addedAt: new Date(2026, 0, 1, 0, 7) },
                  status: "Completed", size: true, path: true, added: "2026-01-01 00:07", type: "Direct download" },
                { tag: "paused by the user", f: { status: "downloading", isPaused: true, totalSize: "",
                                                  addedAt: new Date(2025, 2, 7, 9, 5) },
                  status: "Paused", size: false, path: false, added: "2025-03-07 09:05" },
                { tag: "site video", f: { status: "queued", isDirect: false, platform: "tiktok", qualityLabel: "720p" },
                  status: "Queued", size: false, path: false, type: "tiktok · 720p" },
                { tag: "youtube audio", f: { status: "queued", isDirect: false, type: "youtube", isAudioOnly: true, qualityLabel: "" },
                  status: "Queued", size: false, path: false, type: "Audio Only ·" },
            ]
        }
        function test_propertiesRows(data) {
            const r = seed(data.f)
            choose(r, "properties")
            const sheet = r._popups[r._popups.length - 1]
            tryCompare(sheet, "opened", true)
            const c = sheet.column
            compare(findChild(c, "propName").value, "clip.mp4")
            compare(findChild(c, "propStatus").value, data.status)
            compare(findChild(c, "propSize").visible, data.size)
            compare(findChild(c, "propPath").visible, data.path)
            compare(findChild(c, "propUrl").value, task(r.taskId).url)
            compare(findChild(c, "propUrl").copyable, true)
            if (data.added) compare(findChild(c, "propAdded").value, data.added)
            if (data.type) compare(findChild(c, "propType").value, data.type)
            sheet.close()
        }

        function test_popupsGoWithTheirRow() {
            const r = seed({ status: "completed", filePath: TestSupport.makeFile("x.bin") })
            const menu = r.showContextMenu(findChild(r, "more"))
            tryCompare(menu, "opened", true)
            let gone = false
            menu.Component.destruction.connect(function() { gone = true })
            Provider.removeTask(r.taskId)
            tryVerify(function() { return gone }, 3000)
        }

        // The strip's trash button removes nothing without a word: it asks, saying what becomes of
        // the file, and only Remove removes.
        function test_theTrashButtonAsksFirst_data() {
            return [
                { tag: "completed, confirmed", status: "completed", how: "confirm", removed: true,
                  body: "Zorbel forgets this download. The file stays on your device." },
                { tag: "completed, declined", status: "completed", how: "cancel", removed: false,
                  body: "Zorbel forgets this download. The file stays on your device." },
                { tag: "failed, dismissed", status: "error", how: "escape", removed: false,
                  body: "Zorbel forgets this download and deletes what it had received of it." },
                { tag: "cancelled, confirmed", status: "cancelled", how: "confirm", removed: true,
                  body: "Zorbel forgets this download and deletes what it had received of it." },
            ]
        }
        function test_theTrashButtonAsksFirst(data) {
            const fields = { status: data.status }
            const path = TestSupport.makeFile("kept.zip")
            if (data.status === "completed") fields.filePath = path
            const r = seed(fields)
            press(r, "remove")
            const dialog = r._popups[r._popups.length - 1]
            tryCompare(dialog, "opened", true)
            compare(Provider.tasks.count, 1, "nothing removed yet")
            compare(dialog.objectName, "removeDialog")
            compare(dialog.title, "Remove from list?")
            compare(findChild(dialog.contentItem, "body").text, data.body)
            // It names the file it acts on.
            compare(findChild(dialog.contentItem, "fileName").text, task(r.taskId).shownName)
            verify(findChild(dialog.contentItem, "fileName").text !== "")
            compare(findChild(dialog.contentItem, "fileName").textFormat, Text.PlainText)
            compare(findChild(dialog.footer, "confirmButton").text, "Remove")
            if (data.how === "escape") keyClick(Qt.Key_Escape)
            else mouseClick(findChild(dialog.footer, data.how + "Button"))
            closed(dialog)
            compare(Provider.tasks.count, data.removed ? 0 : 1)
            if (data.status === "completed") verify(TestSupport.fileExists(path), "the finished file stays")
        }

        // "Remove from list" is an action like the others, not drawn as a disabled entry.
        function test_removeFromListIsNotDrawnAsDisabled() {
            const r = seed({ status: "completed", filePath: TestSupport.makeFile("x.bin") })
            const menu = r.showContextMenu(findChild(r, "more"))
            tryCompare(menu, "opened", true)
            const e = entry(menu, "remove")
            verify(e && e.enabled, "an enabled entry")
            verify(!Qt.colorEqual(e.entryColor, AppTheme.textHint), "not in the hint colour of a disabled one")
            verify(Qt.colorEqual(e.entryColor, AppTheme.textSecondary), String(e.entryColor))
            menu.close()
        }

        // Renaming keeps the type: the base name is selected, not the extension.
        function test_renameSelectsTheNameWithoutItsExtension_data() {
            return [ { tag: "extension", file: "holiday.mp4", selected: "holiday" },
                     { tag: "two dots", file: "backup.tar.gz", selected: "backup.tar" },
                     { tag: "none", file: "README", selected: "README" },
                     { tag: "dot file", file: ".hidden", selected: ".hidden" } ]
        }
        function test_renameSelectsTheNameWithoutItsExtension(data) {
            const r = seed({ status: "completed", filePath: TestSupport.makeFile(data.file) }, data.file)
            choose(r, "rename")
            const dialog = r._popups[r._popups.length - 1]
            tryCompare(dialog, "opened", true)
            const field = dialog.contentItem
            compare(field.text, data.file)
            compare(field.selectedText, data.selected)
            dialog.close()
            closed(dialog)
        }
    }
}
