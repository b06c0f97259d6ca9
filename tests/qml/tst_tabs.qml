import QtQuick
import QtQuick.Controls
import QtTest
import Zorbel
import ZorbelTest

ThemedPage {
    id: root
    width: 860
    height: 600

    Component {
        id: downloadsTab
        Item {
            anchors.fill: parent
            property alias tab: tab
            DownloadsTab {
                id: tab
                anchors.top: parent.top
                anchors.bottom: bar.top
                width: parent.width
            }
            StatusBar { id: bar; anchors.bottom: parent.bottom; width: parent.width }
        }
    }
    Component {
        id: torrentsTab
        TorrentsTab { anchors.fill: parent }
    }

    TestCase {
        name: "Tabs"
        when: windowShown

        function init() { TestSupport.reset() }
        function cleanupTestCase() { TestSupport.reset() }

        function chipLabels(tab) {
            const bar = findChild(tab, "filterBar")
            const labels = []
            for (let i = 0; i < bar.count; ++i) {
                bar.positionViewAtIndex(i, ListView.Contain)
                labels.push(bar.itemAtIndex(i).text)
            }
            return labels
        }

        function test_chipsInOrderAndTheFilterSurvivesAnEmptiedList() {
            const page = createTemporaryObject(downloadsTab, root)
            const tab = page.tab
            compare(findChild(tab, "filterBar").visible, false, "no chips without tasks")
            verify(findChild(tab, "downloadsEmpty").visible)

            const id = TestSupport.seedTask("holiday.mp4")
            tryCompare(findChild(tab, "filterBar"), "visible", true)
            compare(chipLabels(tab), ["All", "Downloading", "Queued", "Incomplete", "Completed", "Failed",
                                      "Video", "Music", "Apps", "Documents", "Archives"])

            // The video chip: the mp4 passes, a zip does not.
            const bar = findChild(tab, "filterBar")
            bar.positionViewAtIndex(6, ListView.Contain)
            waitForRendering(bar)
            mouseClick(bar.itemAtIndex(6))
            compare(tab.filter, DLFilter.Video)
            verify(bar.itemAtIndex(6).selected)
            compare(tab.filtered.count, 1)

            // The chosen chip again: nothing is called.
            let calls = 0
            tab.filterAction = function(f) { ++calls; tab.filter = f }
            mouseClick(bar.itemAtIndex(6))
            compare(calls, 0)

            // Every task gone: the chips go, the filter stays; a new zip shows the no-match view.
            Provider.removeTask(id)
            tryCompare(findChild(tab, "filterBar"), "visible", false)
            compare(tab.filter, DLFilter.Video)
            TestSupport.seedTask("report.zip")
            tryCompare(findChild(tab, "noMatch"), "visible", true)
            verify(findChild(tab, "filterBar").visible)
            compare(findChild(tab, "downloadsList").visible, false)
        }

        // At 860 px the last chips lie beyond the edge; the mouse wheel brings them in, in either
        // direction of writing, and stops at the end.
        function test_theMouseWheelTurnsTheChips_data() {
            return [ { tag: "en", lang: "en" }, { tag: "ar", lang: "ar" } ]
        }
        function test_theMouseWheelTurnsTheChips(data) {
            Provider.setLanguage(data.lang)
            const page = createTemporaryObject(downloadsTab, root)
            const tab = page.tab
            TestSupport.seedTask("holiday.mp4")
            const bar = findChild(tab, "filterBar")
            tryCompare(bar, "visible", true)
            waitForRendering(bar)
            function inView(i) {
                const chip = bar.itemAtIndex(i)
                if (!chip) return false
                const at = chip.mapToItem(bar, 0, 0)
                return at.x >= 0 && at.x + chip.width <= bar.width
            }
            verify(inView(0))
            verify(!inView(10), "Archives lies beyond the edge")
            for (let turn = 0; turn < 20 && !inView(10); ++turn) {
                mouseWheel(bar, bar.width / 2, bar.height / 2, 0, -120)
                waitForRendering(bar)
            }
            verify(inView(10), "the wheel brought Archives in")
            verify(!inView(0))
            const end = bar.contentX
            mouseWheel(bar, bar.width / 2, bar.height / 2, 0, -120)
            compare(bar.contentX, end, "no further than the last chip")
            mouseClick(bar.itemAtIndex(10))
            compare(tab.filter, DLFilter.Archives)
            for (let turn = 0; turn < 20 && !inView(0); ++turn) mouseWheel(bar, bar.width / 2, bar.height / 2, 0, 120)
            verify(inView(0), "and back to the first")
            Provider.setLanguage("en")
        }

        function test_statusBarCountsAndClearCompleted() {
            const page = createTemporaryObject(downloadsTab, root)
            const bar = findChild(page, "statusBar")
            compare(findChild(bar, "total").text, "Total: 0")
            for (const kind of ["active", "queued", "paused", "completed"])
                compare(findChild(bar, kind + "Count").visible, false, kind)
            compare(findChild(bar, "speed").visible, false)
            compare(findChild(bar, "clearCompleted").visible, false)

            const merging = TestSupport.seedTask("a.mp4")
            const scheduled = TestSupport.seedTask("b.mp4")
            const queued = TestSupport.seedTask("c.mp4")
            const failed = TestSupport.seedTask("d.mp4")
            const cancelled = TestSupport.seedTask("e.mp4")
            TestSupport.setStatus(merging, "merging")
            TestSupport.setStatus(scheduled, "scheduled")
            TestSupport.setStatus(failed, "error")
            TestSupport.setStatus(cancelled, "cancelled")
            compare(findChild(bar, "total").text, "Total: 5")
            compare(findChild(findChild(bar, "activeCount"), "value").text, "1", "merging counts as active")
            compare(findChild(findChild(bar, "queuedCount"), "value").text, "1", "scheduled is not counted")
            compare(findChild(bar, "clearCompleted").visible, false, "failed tasks alone do not offer it")

            // Under the downloading chip a merging task does not show.
            page.tab.filter = DLFilter.Downloading
            compare(page.tab.filtered.count, 0)
            page.tab.filter = DLFilter.Queued
            compare(page.tab.filtered.count, 2, "queued and scheduled")

            TestSupport.setProgress(queued, 40, 1048576) // 1.0 MB/s
            verify(findChild(bar, "speed").visible)
            const done = TestSupport.seedTask("f.mp4")
            TestSupport.setStatus(done, "completed")
            tryCompare(findChild(bar, "clearCompleted"), "visible", true)
            compare(findChild(findChild(bar, "completedCount"), "value").text, "1")

            mouseClick(findChild(bar, "clearCompleted"))
            compare(Provider.tasks.count, 3, "completed, failed and cancelled are gone")
            compare(Provider.tasks.indexOf(failed), -1)
            compare(Provider.tasks.indexOf(cancelled), -1)
            compare(findChild(bar, "clearCompleted").visible, false)
        }

        function test_urlBoxClearButtonEmptiesTheBoxAndTheError() {
            const page = createTemporaryObject(downloadsTab, root)
            const box = findChild(page.tab, "urlBox")
            const clear = findChild(page.tab, "clearUrl")
            compare(clear.visible, false)
            box.forceActiveFocus()
            keyClick("x")
            verify(clear.visible)
            Provider.fetchVideoInfo("ftp://example.invalid/a.zip")
            verify(Provider.fetchError !== undefined, "an error to clear")
            mouseClick(clear)
            compare(box.text, "")
            compare(Provider.fetchError, undefined)
            compare(clear.visible, false)
        }

        function test_fetchRunsTheHomeScreensAction() {
            const page = createTemporaryObject(downloadsTab, root)
            let runs = 0
            page.tab.fetchAction = function() { ++runs }
            mouseClick(findChild(page.tab, "fetchButton"))
            findChild(page.tab, "urlBox").forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(runs, 2)
        }

        function test_emptyTorrentsTabOpensTheAddSheet() {
            const tab = createTemporaryObject(torrentsTab, root)
            verify(findChild(tab, "torrentsEmpty").visible)
            const spy = createTemporaryObject(signalSpyComponent, root, { target: tab, signalName: "sheetShown" })
            mouseClick(findChild(tab, "emptyAddTorrent"))
            compare(spy.count, 1)
            const sheet = spy.signalArguments[0][0]
            compare(sheet.objectName, "torrentAddSheet")
            tryCompare(sheet, "opened", true)
            sheet.close()
            tryVerify(function() { return !sheet.visible })
        }
    }

    Component {
        id: signalSpyComponent
        SignalSpy {}
    }
}
