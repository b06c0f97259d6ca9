import QtQuick
import QtQuick.Controls
import QtTest
import Zorbel
import ZorbelTest

// The main job by the keyboard alone: paste a link, fetch it, download it, pause and resume the
// download, open the settings, flip a switch and close them. Every control the keys reach shows
// its focus mark; a control that takes the focus in the settings sheet is scrolled into view.
ThemedPage {
    id: root
    width: 1000
    height: 700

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
    // Stands in for another program that put a link on the clipboard.
    TextInput { id: copier; visible: false }

    TestCase {
        name: "Keyboard"
        when: windowShown

        function init() { TestSupport.reset() }
        function cleanupTestCase() { TestSupport.reset() }

        function focused() { return root.Window.activeFocusItem }
        function within(item, ancestor) {
            for (let p = item; p; p = p.parent) if (p === ancestor) return true
            return false
        }
        // Tab until the focus is on a control that passes `wanted`; at most `limit` presses.
        function tabTo(wanted, what, limit) {
            for (let i = 0; i < (limit || 60); ++i) {
                if (focused() && wanted(focused())) return focused()
                keyClick(Qt.Key_Tab)
            }
            fail("Tab never reached " + what)
        }
        // The focus mark of a control the keys reached: drawn, and drawn as a ring.
        function verifyMarked(control, what) {
            let owner = control
            let mark = findChild(owner, "focusMark")
            // A gradient button's mark belongs to the button around the one that takes the focus.
            if (!mark && control.parent) mark = findChild(control.parent, "focusMark")
            verify(mark, what + " has a focus mark")
            verify(mark.visible, what + " shows its focus mark")
            verify(mark.border.width >= 2, what + ": a ring")
        }

        function test_theMainJobByKeysAlone() {
            const screen = createTemporaryObject(screenComponent, root)
            const home = screen.home
            waitForRendering(home)
            const link = TestSupport.slowFileUrl()
            copier.text = link
            copier.selectAll()
            copier.copy()

            // The URL box, then paste and Enter: the link is fetched.
            home.forceActiveFocus()
            const box = tabTo(function(item) { return item === home.urlBox }, "the URL box")
            compare(box.Accessible.name, S.urlBoxName)
            keySequence(StandardKey.Paste)
            compare(home.urlBox.text, link)
            keyClick(Qt.Key_Return)
            const card = findChild(home, "previewCard")
            tryVerify(function() { return card.shown }, 30000, "the preview of the fetched file")

            // On to the preview's "Direct download" (past Fetch): Enter starts the download.
            const fetch = findChild(home, "fetchButton")
            const download = findChild(card, "directDownload")
            let passedFetch = false
            tabTo(function(item) {
                if (item === fetch.button) { passedFetch = true; verifyMarked(item, "Fetch") }
                return item === download.button
            }, "Direct download")
            verify(passedFetch, "Tab passes Fetch on its way to the preview")
            verifyMarked(download.button, "Direct download")
            keyClick(Qt.Key_Return)
            tryCompare(Provider.tasks, "count", 1, 30000)
            const list = findChild(home, "downloadsList")
            tryVerify(function() { return list.count === 1 && findChild(list, "pause") && findChild(list, "pause").visible }, 30000,
                      "the row of a running download")
            const id = Provider.tasks.get(0).id

            // The row's Pause by Tab and Space, then its Resume by Tab and Enter.
            const pause = tabTo(function(item) { return item.objectName === "pause" && within(item, list) }, "Pause")
            verifyMarked(pause, "Pause")
            keyClick(Qt.Key_Space)
            tryVerify(function() { return Provider.tasks.get(0).isPaused }, 30000, "paused")
            const resume = tabTo(function(item) { return item.objectName === "resume" && item.visible && within(item, list) }, "Resume")
            verifyMarked(resume, "Resume")
            keyClick(Qt.Key_Return)
            tryVerify(function() { return !Provider.tasks.get(0).isPaused }, 30000, "resumed")

            // The settings: the app bar's button, then a switch of the sheet, flipped by Space.
            const settingsButton = tabTo(function(item) { return item.objectName === "settingsButton" }, "Settings")
            verifyMarked(settingsButton, "Settings")
            keyClick(Qt.Key_Return)
            const sheet = screen.sheet
            tryCompare(sheet, "opened", true, 30000)
            const row = findChild(sheet.contentItem, "preventDuplicates")
            const toggle = findChild(row, "switch")
            const before = Provider.settings.preventDuplicates
            tabTo(function(item) { return item === toggle }, "the switch of duplicate links", 80)
            verifyMarked(toggle, "a switch")
            // The focused switch is in the sheet's view.
            const flick = findChild(sheet.contentItem, "sheetFlickable")
            const at = toggle.mapToItem(flick, 0, 0)
            verify(at.y >= 0 && at.y + toggle.height <= flick.height, "the focused switch is in view: " + at.y)
            keyClick(Qt.Key_Space)
            tryCompare(Provider.settings, "preventDuplicates", !before)
            keyClick(Qt.Key_Escape)
            tryCompare(sheet, "visible", false, 30000)
        }

        // Enter on a shown preview downloads its chosen format: here a format chip of a site video.
        function test_enterOnThePreviewDownloadsTheChosenFormat() {
            const screen = createTemporaryObject(screenComponent, root)
            const home = screen.home
            TestSupport.setPreview({ title: "clip", isYouTube: false, isDirect: false, formats: [
                { formatId: "low", ext: "mp4", height: 360, vcodec: "avc1", acodec: "mp4a" },
                { formatId: "high", ext: "mp4", height: 720, vcodec: "avc1", acodec: "mp4a" }] })
            home.urlBox.text = TestSupport.origin + "/watch/clip"
            waitForRendering(home)
            const card = findChild(home, "previewCard")
            verify(card.shown)
            home.forceActiveFocus()
            const chip = tabTo(function(item) { return item.objectName === "format0" }, "the first format chip")
            verifyMarked(chip, "a format chip")
            keyClick(Qt.Key_Return)
            tryCompare(Provider.tasks, "count", 1, 30000)
            compare(Provider.tasks.get(0).qualityLabel, "360p")
        }

        // The guide's button is reached by Tab and pressed by Enter.
        function test_theGuideButtonByKeys() {
            const guide = createTemporaryObject(guideComponent, root, { onboarding: true })
            const closed = createTemporaryObject(spy, root, { target: guide })
            guide.forceActiveFocus()
            const button = findChild(guide, "gotIt").button
            tabTo(function(item) { return item === button }, "Got it, let's start")
            verifyMarked(button, "Got it")
            keyClick(Qt.Key_Return)
            compare(closed.count, 1)
        }
    }
    // What a screen reader is told of the controls (the same properties go out over AT-SPI; the
    // end-to-end test reads some of them there).
    TestCase {
        name: "ScreenReader"
        when: windowShown

        function init() { TestSupport.reset() }
        function cleanupTestCase() { TestSupport.reset() }

        function collect(item, wanted, out) {
            if (!item) return out
            if (wanted(item)) out.push(item)
            const kids = item.children || []
            for (let i = 0; i < kids.length; ++i) collect(kids[i], wanted, out)
            return out
        }
        function isSwitch(item) { return item.visualPosition !== undefined && item.indicator !== undefined && item.checkable === true && item.position !== undefined }

        function test_everySettingsSwitchAndSliderHasAName() {
            const screen = createTemporaryObject(screenComponent, root)
            const sheet = screen.sheet
            sheet.open()
            tryCompare(sheet, "opened", true, 30000)
            const switches = collect(sheet.contentItem, isSwitch, [])
            verify(switches.length >= 15, "the settings' switches: " + switches.length)
            for (const s of switches)
                verify(s.Accessible.name !== "", "a switch without a name: " + s.objectName)
            compare(findChild(sheet.contentItem, "clipboardMonitor").Accessible.name, "Clipboard Monitor")
            compare(findChild(findChild(sheet.contentItem, "clipboardMonitor"), "switch").Accessible.name, "Clipboard Monitor")
            compare(findChild(findChild(sheet.contentItem, "clipboardMonitor"), "switch").Accessible.description, S.clipboardHint)
            compare(findChild(sheet.contentItem, "themeSwitch").Accessible.name, "Light")
            compare(findChild(sheet.contentItem, "concurrentSlider").Accessible.name, "Concurrent Downloads")
            compare(findChild(sheet.contentItem, "connectionsSlider").Accessible.name, S.connectionsLabel)
            sheet.close()
        }

        // A row's buttons say which file they belong to, its state and its figure; the progress
        // figure says its file.
        function test_aRowsControlsNameTheirFile() {
            const screen = createTemporaryObject(screenComponent, root)
            const home = screen.home
            const id = TestSupport.seedTask("sixteen.bin")
            TestSupport.setTask(id, { status: "downloading", progress: 42.5 })
            const list = findChild(home, "downloadsList")
            tryCompare(list, "count", 1)
            waitForRendering(list)
            const shown = Provider.tasks.get(0).shownName
            verify(shown !== "")
            compare(findChild(list, "title").text, shown)
            for (const name of ["pause", "cancel", "more"]) {
                // A button of the row's state stands in a slot of its name.
                const found = findChild(list, name)
                const button = found.item || found
                verify(button.Accessible.name !== "", name)
                compare(button.Accessible.description, shown + ", " + S.downloading + " 42.5%", name)
            }
            compare(findChild(list, "percentText").Accessible.name, "Progress 42.5%")
            compare(findChild(list, "percentText").Accessible.description, shown)
            compare(findChild(list, "progressBar").Accessible.role, Accessible.ProgressBar)
            TestSupport.setTask(id, { status: "completed", filePath: TestSupport.makeFile("sixteen (1).bin") })
            tryCompare(findChild(list, "title"), "text", "sixteen (1).bin")
            const remove = findChild(list, "remove")
            compare((remove.item || remove).Accessible.description, "sixteen (1).bin, " + S.completed)
        }

        // A link that gives a web page is told at Fetch, with no preview and no download.
        function test_aWebPageIsToldAtFetch() {
            const screen = createTemporaryObject(screenComponent, root)
            const home = screen.home
            home.urlBox.text = TestSupport.origin + "/page/article.html"
            home.onFetch()
            tryVerify(function() { return !Provider.isFetching && Provider.fetchError !== undefined }, 30000)
            compare(Provider.fetchError, "URL returns a webpage — copy the direct file link")
            compare(findChild(home, "errorBanner").visible, true)
            compare(findChild(home, "previewCard").shown, false)
            compare(Provider.tasks.count, 0)
            compare(TestSupport.requestCount("/page/article.html"), 1, "asked once")
        }
    }

    Component { id: guideComponent; GuideScreen { anchors.fill: parent } }
    Component { id: spy; SignalSpy { signalName: "closeRequested" } }
}
