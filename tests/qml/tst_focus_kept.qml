import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Zorbel
import ZorbelTest

// The keyboard's focus is never lost to nothing: when the focused control goes (its row removed,
// filtered out, or its button swapped as the row's state changes) a control where it stood takes
// the focus, drawn with its mark; a dialog closed by Escape gives the focus back drawn; a notice
// that comes and goes leaves it where it was. In English and Arabic, dark and light.
Item {
    id: root
    width: 100
    height: 100

    Component {
        id: windowComponent
        ApplicationWindow {
            width: 1000
            height: 700
            visible: true
            Material.theme: AppTheme.isDark ? Material.Dark : Material.Light
            Material.accent: AppTheme.primary
            color: AppTheme.bg
            LayoutMirroring.enabled: S.isRtl
            LayoutMirroring.childrenInherit: true
        }
    }
    Component {
        id: homeComponent
        HomeScreen { anchors.fill: parent; startWork: false }
    }

    TestCase {
        name: "FocusKept"
        when: windowShown

        property var window: null

        function init() {
            TestSupport.reset()
            window = createTemporaryObject(windowComponent, root)
            window.requestActivate()
            tryCompare(window, "active", true)
        }
        function cleanup() {
            Provider.setLanguage("en")
            if (!AppTheme.isDark) Provider.toggleTheme()
        }
        function cleanupTestCase() { TestSupport.reset() }

        function focused() { return window.activeFocusItem }
        function within(item, ancestor) {
            for (let p = item; p; p = p.parent) if (p === ancestor) return true
            return false
        }
        function describe(item) {
            if (!item) return "(none)"
            const parts = []
            for (let p = item; p && parts.length < 4; p = p.parent) if (p.objectName) parts.push(p.objectName)
            return item.toString().split("(")[0] + "[" + parts.join("<") + "]"
        }
        function rowOf(item) {
            for (let p = item; p; p = p.parent) if (p.taskId !== undefined && p.shownName !== undefined) return p
            return null
        }
        function button(list, name, file) {
            for (let i = 0; i < list.count; ++i) {
                const row = list.itemAtIndex(i)
                if (!row || row.shownName !== file) continue
                const slot = findChild(row, name)
                return slot ? (slot.item || slot) : null
            }
            return null
        }
        // A control that holds the keyboard's focus the way a person can go on from: shown,
        // enabled, a Tab stop, drawn with its ring.
        function verifyHeld(where, inside) {
            tryVerify(function() { const f = focused(); return f && f.activeFocusOnTab && f.visible }, 5000,
                      where + ": the focus is on a control, not on " + describe(focused()))
            const f = focused()
            verify(f.enabled, where + ": enabled")
            if (inside) verify(within(f, inside), where + ": inside " + describe(inside) + ", not " + describe(f))
            const mark = findChild(f, "focusMark")
            verify(mark && mark.visible && mark.border.width >= 2, where + ": " + describe(f) + " draws its focus mark")
            return f
        }

        function test_focusStaysOnAControl_data() {
            const rows = []
            for (const lang of ["en", "ar"])
                for (const dark of [true, false])
                    for (const c of ["arrows", "stateChange", "rowRemoved", "filteredOut", "dialogEscape", "notice"])
                        rows.push({ tag: c + " " + lang + (dark ? " dark" : " light"), lang: lang, dark: dark, kind: c })
            return rows
        }
        function test_focusStaysOnAControl(data) {
            Provider.setLanguage(data.lang)
            if (AppTheme.isDark !== data.dark) Provider.toggleTheme()
            const home = createTemporaryObject(homeComponent, window.contentItem)
            // Names of other scripts and lengths than the other tests use.
            const first = TestSupport.seedTask("Ünïcode – première partie.mkv")
            const second = TestSupport.seedTask("تقرير السنة.pdf")
            const third = TestSupport.seedTask("z.7z")
            const finished = data.kind === "rowRemoved" || data.kind === "dialogEscape"
            for (const id of [first, second, third]) {
                if (finished) TestSupport.setTask(id, { status: "completed", progress: 100, filePath: TestSupport.makeFile(id + ".bin") })
                else TestSupport.setTask(id, { status: "downloading", progress: 37.5, speed: "1.2 MB/s" })
            }
            const list = findChild(home, "downloadsList")
            tryCompare(list, "count", 3)
            waitForRendering(list)
            const middle = Provider.tasks.get(1).shownName

            switch (data.kind) {
            case "arrows": {
                // Down and Up go from row to row, to the button at the same place of the row.
                TestSupport.setTask(Provider.tasks.get(1).id, { status: "paused", isPaused: true })
                tryVerify(function() { return button(list, "resume", middle) !== null }, 5000, "the paused row")
                const start = button(list, "pause", Provider.tasks.get(0).shownName)
                start.forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Down)
                compare(focused(), button(list, "resume", middle), "the paused row's first button: " + describe(focused()))
                verifyHeld("after Down", list)
                keyClick(Qt.Key_Down)
                compare(focused(), button(list, "pause", Provider.tasks.get(2).shownName), describe(focused()))
                keyClick(Qt.Key_Down)
                compare(focused(), button(list, "pause", Provider.tasks.get(2).shownName), "the last row keeps it")
                keyClick(Qt.Key_Up)
                keyClick(Qt.Key_Up)
                compare(focused(), start)
                // The row's last button to the last button of the next row.
                button(list, "more", Provider.tasks.get(0).shownName).forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Down)
                compare(focused(), button(list, "more", middle))
                break
            }
            case "stateChange": {
                // Space on a row's Pause: the row's Resume takes its place and the focus.
                const pause = button(list, "pause", middle)
                pause.forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Space)
                tryVerify(function() { return Provider.tasks.get(1).isPaused }, 5000, "paused")
                const f = verifyHeld("after Pause", list)
                compare(f.objectName, "resume")
                compare(rowOf(f).shownName, middle)
                keyClick(Qt.Key_Space)
                tryVerify(function() { return !Provider.tasks.get(1).isPaused }, 5000, "resumed")
                compare(verifyHeld("after Resume", list).objectName, "pause")
                break
            }
            case "rowRemoved": {
                // The row's Remove, its question answered by Enter: a control of the next row.
                const remove = button(list, "remove", middle)
                remove.forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Return)
                let dialog = null
                tryVerify(function() { dialog = findChild(home.Overlay.overlay, "removeDialog"); return dialog && dialog.opened }, 5000, "the question")
                findChild(dialog, "confirmButton").forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Return)
                tryCompare(Provider.tasks, "count", 2)
                const f = verifyHeld("after the row went", list)
                verify(rowOf(f) !== null && rowOf(f).shownName !== middle, "a control of another row: " + describe(f))
                // Tab goes on from there, not from the top of the screen.
                keyClick(Qt.Key_Tab)
                verify(within(focused(), list), "Tab goes on from the list: " + describe(focused()))
                break
            }
            case "filteredOut": {
                // The "Downloading" filter; the focused row finishes and leaves it.
                findChild(home, "chip" + DLFilter.Downloading).clicked()
                tryCompare(list, "count", 3)
                waitForRendering(list)
                const pause = button(list, "pause", middle)
                pause.forceActiveFocus(Qt.TabFocusReason)
                const leaving = rowOf(pause).taskId
                TestSupport.setTask(leaving, { status: "completed", progress: 100, filePath: TestSupport.makeFile("done.bin") })
                tryCompare(list, "count", 2)
                // The row that left goes once the list has let it go.
                tryVerify(function() { const r = rowOf(focused()); return !r || r.taskId !== leaving }, 5000, "the row that left keeps the focus")
                const f = verifyHeld("after the row left the filter", list)
                verify(rowOf(f) !== null && rowOf(f).taskId !== leaving, "a control of another row: " + describe(f) + " " + (rowOf(f) ? rowOf(f).shownName : ""))
                break
            }
            case "dialogEscape": {
                // The question closed by Escape: the focus is back on Remove, drawn.
                const remove = button(list, "remove", middle)
                remove.forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Return)
                let dialog = null
                tryVerify(function() { dialog = findChild(home.Overlay.overlay, "removeDialog"); return dialog && dialog.opened }, 5000, "the question")
                keyClick(Qt.Key_Escape)
                tryVerify(function() { return focused() === remove }, 5000, "back on Remove: " + describe(focused()))
                verifyHeld("after Escape", list)
                compare(Provider.tasks.count, 3)
                break
            }
            case "notice": {
                const pause = button(list, "pause", middle)
                pause.forceActiveFocus(Qt.TabFocusReason)
                Notices.show(S.urlCopied, 1000)
                tryVerify(function() { return Notices.currentText !== "" }, 5000)
                compare(focused(), pause)
                tryVerify(function() { return Notices.currentText === "" }, 10000, "the notice goes")
                compare(focused(), pause)
                verifyHeld("after the notice", list)
                break
            }
            }
        }

        // A row's focused button tells its row's file, state and figure, and tells them anew as
        // the row's state changes under it: downloading, then finished or failed.
        function test_aRowIsReadWithItsStateAsItChanges_data() {
            return [ { tag: "en", lang: "en" }, { tag: "fr", lang: "fr" }, { tag: "ar", lang: "ar" } ]
        }
        function test_aRowIsReadWithItsStateAsItChanges(data) {
            Provider.setLanguage(data.lang)
            const home = createTemporaryObject(homeComponent, window.contentItem)
            const id = TestSupport.seedTask("Rapport annuel 2025 (copie).docx")
            const other = TestSupport.seedTask("clip.webm")
            TestSupport.setTask(id, { status: "downloading", progress: 63.2, speed: "800 KB/s" })
            TestSupport.setTask(other, { status: "downloading", progress: 5 })
            const list = findChild(home, "downloadsList")
            tryCompare(list, "count", 2)
            waitForRendering(list)
            let file = ""
            for (let i = 0; i < Provider.tasks.count; ++i) if (Provider.tasks.get(i).id === id) file = Provider.tasks.get(i).shownName
            const more = button(list, "more", file)
            more.forceActiveFocus(Qt.TabFocusReason)
            const said = function() { return focused().Accessible.name + " | " + focused().Accessible.description }
            verify(said().indexOf(file) >= 0 && said().indexOf(S.downloading) >= 0 && said().indexOf("63.2%") >= 0, said())
            TestSupport.setTask(id, { status: "error", errorMessage: "HTTP 503" })
            tryVerify(function() { return said().indexOf(S.error) >= 0 }, 5000, "failed: " + said())
            verify(said().indexOf(S.downloading) < 0, said())
            compare(focused(), more)
            TestSupport.setTask(id, { status: "completed", progress: 100, filePath: TestSupport.makeFile("Rapport annuel 2025 (copie).docx") })
            tryVerify(function() { return said().indexOf(S.completed) >= 0 }, 5000, "finished: " + said())
            verify(said().indexOf("Rapport annuel 2025 (copie).docx") >= 0, said())
            // Down (or Up) reads the other row with its own state and figure.
            keyClick(rowOf(focused()).index === 0 ? Qt.Key_Down : Qt.Key_Up)
            verify(said().indexOf("clip.webm") >= 0 && said().indexOf(S.downloading) >= 0 && said().indexOf(RowTexts.percent(5)) >= 0, said())
            verify(said().indexOf(S.completed) < 0, said())
        }

        // The torrents' list by the arrows too, each row read with its name, state and figure.
        function test_torrentRowsByTheArrows() {
            const home = createTemporaryObject(homeComponent, window.contentItem)
            home.tab = 1
            TestSupport.seedTorrent({ id: new Array(41).join("b"), name: "Série complète [720p]", status: "downloading", progress: 12.5,
                                      files: [{ path: "a.mkv", size: 1000, selected: true }] })
            TestSupport.seedTorrent({ id: new Array(41).join("c"), name: "دروس البرمجة", status: "paused", progress: 80,
                                      files: [{ path: "b.mkv", size: 1000, selected: true }] })
            const list = findChild(home, "torrentsList")
            tryCompare(list, "count", 2)
            waitForRendering(list)
            const more = findChild(list.itemAtIndex(0), "more")
            more.forceActiveFocus(Qt.TabFocusReason)
            const first = list.itemAtIndex(0).torrent.name
            const second = list.itemAtIndex(1).torrent.name
            verify(more.Accessible.description.indexOf(first) === 0, more.Accessible.description)
            keyClick(Qt.Key_Down)
            compare(focused(), findChild(list.itemAtIndex(1), "more"), describe(focused()))
            const said = focused().Accessible.description
            const state = list.itemAtIndex(1).statusLabel()
            verify(said.indexOf(second) === 0 && said.indexOf(state) > 0 && said.indexOf(RowTexts.percent(list.itemAtIndex(1).torrent.progress)) > 0, said)
            verifyHeld("after Down", list)
            keyClick(Qt.Key_Up)
            compare(focused(), more)
        }
    }
}
