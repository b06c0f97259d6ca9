import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Zorbel
import ZorbelTest

// The main job by the keyboard alone, in English, French and Arabic, on a file from the test's
// own server: after every key the focus is on a shown, enabled control that draws its mark, also
// when the preview goes away after its download, a sheet closes or a row's buttons change.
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
        id: screenComponent
        Item {
            anchors.fill: parent
            property alias home: home
            property alias sheet: sheet
            HomeScreen {
                id: home
                anchors.fill: parent
                startWork: false
                openSettings: function() { sheet.open() }
            }
            SettingsSheet { id: sheet }
        }
    }
    TextInput { id: copier; visible: false }

    TestCase {
        name: "KeysWalk"
        when: windowShown

        property var window: null

        function init() {
            TestSupport.reset()
            window = createTemporaryObject(windowComponent, root)
            window.requestActivate()
            tryCompare(window, "active", true)
        }
        function cleanup() {
            TestSupport.holdSlowBody(false)
            Provider.setLanguage("en")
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
        function markOf(f) {
            let mark = findChild(f, "focusMark")
            if (!mark && f.parent) mark = findChild(f.parent, "focusMark")
            return mark
        }
        function verifyHeld(where) {
            tryVerify(function() { const f = focused(); return f && f.activeFocusOnTab && f.visible && f.enabled }, 5000,
                      where + ": the focus is on a control, not on " + describe(focused()))
            const f = focused()
            // A text field shows its caret and its field's focused border.
            if (f.cursorVisible !== undefined) {
                verify(f.cursorVisible, where + ": " + describe(f) + " shows its caret")
                return f
            }
            const mark = markOf(f)
            verify(mark && mark.visible && mark.border.width >= 2, where + ": " + describe(f) + " draws its focus mark")
            return f
        }
        function tabTo(wanted, what, limit) {
            for (let i = 0; i < (limit || 80); ++i) {
                const was = focused()
                if (was && wanted(was)) return was
                keyClick(Qt.Key_Tab)
                const now = verifyHeld("on the way to " + what)
                // On one line, Tab goes the way the line is read: rightward, or leftward in Arabic.
                // (A field kept left to right, the URL box, ends with its own button on the right.)
                if (was && was.visible && was.activeFocusOnTab && !within(now, was)) {
                    const a = was.mapToItem(null, was.width / 2, was.height / 2)
                    const b = now.mapToItem(null, now.width / 2, now.height / 2)
                    if (Math.abs(a.y - b.y) < 2 && Math.abs(a.x - b.x) > 1)
                        verify(S.isRtl ? b.x < a.x : b.x > a.x,
                               "Tab from " + describe(was) + " (" + a.x + ") to " + describe(now) + " (" + b.x + ")")
                }
            }
            fail("Tab never reached " + what)
        }

        function test_walk_data() {
            return [ { tag: "en", lang: "en" }, { tag: "fr", lang: "fr" }, { tag: "ar", lang: "ar" } ]
        }
        function test_walk(data) {
            Provider.setLanguage(data.lang)
            const screen = createTemporaryObject(screenComponent, window.contentItem)
            const home = screen.home
            waitForRendering(home)
            TestSupport.holdSlowBody(true)
            const link = TestSupport.slowBodyUrl()
            copier.text = link
            copier.selectAll()
            copier.copy()

            home.forceActiveFocus()
            tabTo(function(item) { return item === home.urlBox }, "the URL box")
            keySequence(StandardKey.Paste)
            compare(home.urlBox.text, link)
            keyClick(Qt.Key_Return)
            const card = findChild(home, "previewCard")
            tryVerify(function() { return card.shown }, 30000, "the preview")
            verifyHeld("after Fetch")

            const download = findChild(card, "directDownload")
            tabTo(function(item) { return item === download.button }, "Download")
            keyClick(Qt.Key_Return)
            tryCompare(Provider.tasks, "count", 1, 30000)
            waitForRendering(home)
            verifyHeld("after Download")

            const list = findChild(home, "downloadsList")
            tryVerify(function() { const p = findChild(list, "pause"); return p && (p.item || p).visible }, 30000, "running")
            tabTo(function(item) { return item.objectName === "pause" && within(item, list) }, "Pause")
            keyClick(Qt.Key_Space)
            tryVerify(function() { return Provider.tasks.get(0).isPaused }, 30000, "paused")
            compare(verifyHeld("after Pause").objectName, "resume")
            keyClick(Qt.Key_Space)
            tryVerify(function() { return !Provider.tasks.get(0).isPaused }, 30000, "resumed")
            compare(verifyHeld("after Resume").objectName, "pause")
            // It finishes (the row's buttons change under the focus).
            TestSupport.setTask(Provider.tasks.get(0).id, { status: "completed", progress: 100, filePath: TestSupport.makeFile("sample.bin") })
            tryVerify(function() { return findChild(list, "open") && findChild(list, "open").visible }, 30000, "finished")
            verifyHeld("after it finished")
            tabTo(function(item) { return item.objectName === "open" && within(item, list) }, "Open folder")
            keyClick(Qt.Key_Return)
            tryVerify(function() { return TestSupport.shellCalls().length > 0 }, 5000)
            verifyHeld("after Open folder")

            const settingsButton = tabTo(function(item) { return item.objectName === "settingsButton" }, "Settings")
            keyClick(Qt.Key_Return)
            tryCompare(screen.sheet, "opened", true, 30000)
            verify(within(focused(), screen.sheet.contentItem.parent), "the focus is in the sheet: " + describe(focused()))
            const toggle = findChild(findChild(screen.sheet.contentItem, "preventDuplicates"), "switch")
            tabTo(function(item) { return item === toggle }, "a switch")
            keyClick(Qt.Key_Space)
            keyClick(Qt.Key_Escape)
            tryCompare(screen.sheet, "visible", false, 30000)
            compare(verifyHeld("after the settings closed"), settingsButton)

            const nav = tabTo(function(item) { return item.objectName === "navTorrents" }, "Torrents")
            keyClick(Qt.Key_Space)
            tryCompare(home, "tab", 1)
            verifyHeld("on Torrents")
            const add = tabTo(function(item) { return item.objectName === "addTorrentButton" }, "Add torrent")
            keyClick(Qt.Key_Return)
            let sheet = null
            tryVerify(function() { sheet = findChild(home.Overlay.overlay, "torrentAddSheet"); return sheet && sheet.opened }, 30000, "the add sheet")
            verify(within(focused(), sheet.contentItem.parent), "the focus is in the sheet: " + describe(focused()))
            keyClick(Qt.Key_Escape)
            tryVerify(function() { return !sheet || !sheet.visible }, 30000)
            compare(verifyHeld("after Add torrent closed"), add)
        }

        // A banner closed by its own button: the focus goes on from a control of the screen.
        function test_aBannerClosedByKeys_data() {
            return [ { tag: "en", lang: "en" }, { tag: "ar", lang: "ar" } ]
        }
        function test_aBannerClosedByKeys(data) {
            Provider.setLanguage(data.lang)
            const screen = createTemporaryObject(screenComponent, window.contentItem)
            const home = screen.home
            home.urlBox.text = TestSupport.origin + "/page/article.html"
            waitForRendering(home)
            home.forceActiveFocus()
            tabTo(function(item) { return item === home.urlBox }, "the URL box")
            keyClick(Qt.Key_Return)
            const banner = findChild(home, "errorBanner")
            tryVerify(function() { return banner.visible }, 30000, "the error banner")
            const close = tabTo(function(item) { return item.objectName === "close" && within(item, banner) }, "the banner's close")
            keyClick(Qt.Key_Space)
            tryCompare(banner, "visible", false)
            waitForRendering(home)
            compare(verifyHeld("after the banner went"), home.urlBox)
        }
    }
}
