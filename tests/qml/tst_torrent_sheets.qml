import QtQuick
import QtQuick.Controls
import QtTest
import Zorbel
import ZorbelTest

ThemedPage {
    id: root
    width: 860
    height: 600

    readonly property string magnet: "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Holiday"

    Component {
        id: torrentsTab
        TorrentsTab { anchors.fill: parent }
    }
    Component {
        id: spyComponent
        SignalSpy { signalName: "sheetShown" }
    }
    // The tab as the home screen holds it: real rows.
    Component {
        id: torrentsTabWithRows
        TorrentsTab {
            anchors.fill: parent
            torrentDelegate: Component { TorrentRow { width: ListView.view ? ListView.view.width : 0 } }
        }
    }
    Component {
        id: rowSpyComponent
        SignalSpy { signalName: "rowRequested" }
    }

    TestCase {
        name: "TorrentSheets"
        when: windowShown

        property var tab
        property var spy

        function init() {
            TestSupport.reset()
            tab = createTemporaryObject(torrentsTab, root)
            spy = createTemporaryObject(spyComponent, root, { target: tab })
        }
        function cleanupTestCase() { TestSupport.reset() }

        function openAddSheet() {
            const sheet = tab.showAddSheet()
            tryCompare(sheet, "opened", true)
            return sheet
        }
        function confirmSheet() {
            tryCompare(spy, "count", 2)
            const sheet = spy.signalArguments[1][0]
            compare(sheet.objectName, "torrentConfirmSheet")
            tryCompare(sheet, "opened", true)
            return sheet
        }

        // The sheet's words come from the text table; in Arabic its magnet field is mirrored (its
        // icon at the start of the line, on the right) while the link reads left to right.
        function test_theAddSheetInArabic() {
            Provider.setLanguage("ar")
            const sheet = openAddSheet()
            compare(findChild(sheet.contentItem, "orWord").text, "أو")
            const field = sheet.magnetField
            verify(field.rightPadding > field.leftPadding, "the icon's room is on the right")
            const icon = findChild(field, "magnetIcon")
            verify(icon.x > field.width / 2, "the icon on the right")
            sheet.close()
            Provider.setLanguage("en")
        }

        function test_blankMagnetDoesNothing() {
            const sheet = openAddSheet()
            sheet.magnetField.text = "   "
            mouseClick(findChild(sheet.contentItem, "addButton"))
            compare(sheet.busy, false)
            sheet.magnetField.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(sheet.busy, false)
            compare(Provider.pendingTorrent, undefined)
            verify(sheet.opened)
        }

        function test_magnetOpensTheConfirmSheetAwaitingMetadata() {
            const add = openAddSheet()
            add.magnetField.text = "  " + root.magnet + " "
            mouseClick(findChild(add.contentItem, "addButton"))
            const sheet = confirmSheet()
            tryVerify(function() { return !add.visible }, 3000, "the add sheet closed")
            // Neither a size nor a file count before the metadata: the sheet says why.
            const summary = findChild(sheet.contentItem, "torrentSummary").text
            compare(summary, S.magnetAwaitingSummary)
            verify(summary.indexOf("0 B") < 0 && summary.indexOf("0 files") < 0, summary)
            verify(findChild(sheet.contentItem, "fetchHint").visible)
            const start = findChild(sheet.contentItem, "startButton")
            verify(start.enabled)
            mouseClick(start)
            compare(Provider.torrents.count, 1)
            compare(Provider.pendingTorrent, undefined)
            compare(Provider.torrents.get(0).fileCount, 0, "no file list was passed")
            tryVerify(function() { return !sheet.visible })
        }

        // Ten thousand files: only the rows in view are made, the list scrolls to its last file,
        // and choosing still counts every file.
        function test_tenThousandFilesMakeOnlyTheRowsInView() {
            const paths = [], sizes = []
            for (let i = 0; i < 10000; ++i) { paths.push("Archive/part " + i + ".bin"); sizes.push(1000) }
            TestSupport.setPickerAnswer(TestSupport.writeTorrentFile(paths, sizes))
            const add = openAddSheet()
            mouseClick(findChild(add.contentItem, "browseButton"))
            const sheet = confirmSheet()
            compare(sheet.selectedCount, 10000)
            const list = findChild(sheet.contentItem, "fileList")
            waitForRendering(sheet.contentItem)
            let made = 0
            for (let i = 0; i < 10000; ++i) if (findChild(list.contentItem, "file" + i)) ++made
            verify(made > 0 && made < 200, "rows made: " + made)
            const start = findChild(sheet.contentItem, "startButton")
            verify(start.mapToItem(sheet.contentItem, 0, 0).y + start.height <= sheet.contentItem.height + 0.5, "Start in view")
            list.positionViewAtEnd()
            tryVerify(function() { return findChild(list.contentItem, "file9999") !== null })
            mouseClick(findChild(list.contentItem, "file9999"))
            compare(sheet.selectedCount, 9999)
            sheet.close()
            tryVerify(function() { return !sheet.visible })
        }

        function test_threeFilesDeselectThenOne() {
            const path = TestSupport.writeTorrentFile(["Holiday/beach.jpg", "Holiday/sub/dunes.jpg", "notes.txt"],
                                                      [20000, 30000, 100])
            TestSupport.setPickerAnswer(path)
            const add = openAddSheet()
            mouseClick(findChild(add.contentItem, "browseButton"))
            const sheet = confirmSheet()
            compare(sheet.selectedCount, 3, "all checked at first")
            const summary = findChild(sheet.contentItem, "torrentSummary").text
            verify(summary.indexOf("3 files") > 0, summary)
            compare(findChild(findChild(sheet.contentItem, "file1"), "fileName").text, "dunes.jpg", "the last part of the path")

            const start = findChild(sheet.contentItem, "startButton")
            mouseClick(findChild(sheet.contentItem, "deselectAll"))
            compare(start.enabled, false)
            compare(findChild(sheet.contentItem, "file0").checked, false)
            mouseClick(findChild(sheet.contentItem, "file1"))
            verify(findChild(sheet.contentItem, "file1").checked)
            verify(start.enabled)
            mouseClick(start)

            compare(Provider.torrents.count, 1)
            const files = Provider.torrents.get(0).files
            compare(files.map(function(f) { return f.selected }), [false, true, false])
            verify(files[1].path.endsWith("Holiday/sub/dunes.jpg"), files[1].path)
        }

        function test_confirmClosedWithoutStartKeepsThePendingTorrent() {
            const add = openAddSheet()
            add.magnetField.text = root.magnet
            add.magnetField.forceActiveFocus()
            keyClick(Qt.Key_Return)
            const sheet = confirmSheet()
            sheet.close()
            tryVerify(function() { return !sheet.visible })
            compare(Provider.torrents.count, 0, "nothing started")
            verify(Provider.pendingTorrent !== undefined, "the parsed torrent stays pending")
        }

        function test_cancelledPickLeavesTheSheetAsItWas() {
            TestSupport.setPickerAnswer("")
            const add = openAddSheet()
            add.magnetField.text = "magnet:?half"
            mouseClick(findChild(add.contentItem, "browseButton"))
            tryVerify(function() { return TestSupport.picks() === 1 })
            wait(50)
            compare(add.busy, false)
            verify(add.opened)
            compare(add.magnetField.text, "magnet:?half")
            compare(spy.count, 1)
        }

        function mib(n) { return n * 1048576 }
        function inWindow(item) {
            const top = item.mapToItem(root, 0, 0).y
            return top >= 0 && top + item.height <= root.height
        }

        // 860 x 600, four files: the list scrolls between a summary and a Start that stay in view.
        function test_fourFilesKeepTheSummaryAndStartInView() {
            compare(root.width, 860)
            compare(root.height, 600)
            const path = TestSupport.writeTorrentFile(["Trip/a.jpg", "Trip/b.jpg", "Trip/c.mp4", "Trip/d.txt"],
                                                      [mib(6), mib(6), mib(6), mib(6)])
            TestSupport.setPickerAnswer(path)
            const add = openAddSheet()
            mouseClick(findChild(add.contentItem, "browseButton"))
            const sheet = confirmSheet()
            tryVerify(function() { return !add.visible }, 3000, "the add sheet closed")
            const start = findChild(sheet.contentItem, "startButton")
            const summary = findChild(sheet.contentItem, "torrentSummary")
            const name = findChild(sheet.contentItem, "torrentName")
            // The file list scrolls on its own inside the sheet's body.
            const flick = findChild(sheet.contentItem, "fileList")
            for (const end of [false, true]) {
                flick.contentY = end ? Math.max(0, flick.contentHeight - flick.height) : 0
                waitForRendering(flick)
                verify(inWindow(start), "Start in view, " + (end ? "scrolled to the end" : "at the top")
                       + ": its top at " + start.mapToItem(root, 0, 0).y)
                verify(inWindow(summary) && inWindow(name), "the name and the summary in view")
                verify(start.mapToItem(root, 0, 0).y >= flick.mapToItem(root, 0, flick.height).y - 1,
                       "Start below the list, not over it")
            }
            verify(flick.contentHeight > flick.height, "the four rows scroll: " + flick.contentHeight + " in " + flick.height)
            mouseClick(start)
            compare(Provider.torrents.count, 1)
        }

        // After Start with two of four files: the row and its properties give the size of those two,
        // and the row is brought into view.
        function test_startWithTwoOfFourShowsTheirSize() {
            tab = createTemporaryObject(torrentsTabWithRows, root)
            spy = createTemporaryObject(spyComponent, root, { target: tab })
            const rowSpy = createTemporaryObject(rowSpyComponent, root, { target: tab })
            const path = TestSupport.writeTorrentFile(["Trip/a.jpg", "Trip/b.jpg", "Trip/c.mp4", "Trip/d.txt"],
                                                      [mib(6), mib(6), mib(6), mib(6)])
            TestSupport.setPickerAnswer(path)
            const add = openAddSheet()
            mouseClick(findChild(add.contentItem, "browseButton"))
            const sheet = confirmSheet()
            verify(findChild(sheet.contentItem, "torrentSummary").text.indexOf("24.0 MB") === 0)
            const list = findChild(sheet.contentItem, "fileList")
            mouseClick(findChild(sheet.contentItem, "file1"))
            list.positionViewAtIndex(3, ListView.Contain) // scrolled to the last row
            waitForRendering(list)
            mouseClick(findChild(sheet.contentItem, "file3"))
            compare(sheet.selectedCount, 2)
            mouseClick(findChild(sheet.contentItem, "startButton"))
            compare(Provider.torrents.count, 1)
            const id = Provider.torrents.get(0).id
            tryCompare(rowSpy, "count", 1)
            compare(rowSpy.signalArguments[0][0], id, "the new row is asked for")

            tab.list.forceLayout()
            const row = tab.list.itemAtIndex(0)
            verify(row, "the row")
            compare(findChild(row, "sizeText").text, "12.0 MB")
            compare(findChild(row, "filesText").text, "2 files")
            const props = row.showProperties()
            tryCompare(props, "opened", true)
            compare(findChild(props.column, "propSize").value, "12.0 MB")
            compare(findChild(props.column, "propFiles").value, "4", "every file, chosen or not")
            props.close()
        }

        // One file is "1 file", in each language by its own rule.
        function test_oneFileIsSingular_data() {
            return [ { tag: "en", lang: "en", text: "1 file" }, { tag: "fr", lang: "fr", text: "1 fichier" },
                     { tag: "ar", lang: "ar", text: "ملف واحد" } ]
        }
        function test_oneFileIsSingular(data) {
            Provider.setLanguage(data.lang)
            const path = TestSupport.writeTorrentFile(["single.iso"], [mib(3)])
            TestSupport.setPickerAnswer(path)
            const add = openAddSheet()
            mouseClick(findChild(add.contentItem, "browseButton"))
            const sheet = confirmSheet()
            const summary = findChild(sheet.contentItem, "torrentSummary").text
            verify(summary.endsWith(data.text), summary)
            Provider.setLanguage("en")
        }

        // Never the working folder, which for a program started from a menu or a checkout is anything.
        function test_theFilePickerOpensInTheDownloadFolder() {
            TestSupport.setPickerAnswer("")
            const add = openAddSheet()
            mouseClick(findChild(add.contentItem, "browseButton"))
            tryVerify(function() { return TestSupport.picks() === 1 })
            verify(Provider.settings.downloadDir !== "")
            compare(TestSupport.pickerStartFolder(), Provider.settings.downloadDir)
        }

        function test_failedAddWithAnOlderPendingTorrentOpensNothing() {
            // An older pending torrent, as a magnet link from the URL box leaves it.
            Provider.addTorrentFromMagnet(root.magnet)
            tryVerify(function() { return Provider.pendingTorrent !== undefined })
            const add = openAddSheet()
            add.magnetField.text = "magnet:?xt=urn:btih:nothex"
            mouseClick(findChild(add.contentItem, "addButton"))
            tryCompare(add, "busy", false)
            verify(Provider.fetchError !== undefined, "the provider reports the failure")
            verify(add.opened, "the sheet stays open")
            compare(add.magnetField.text, "magnet:?xt=urn:btih:nothex", "with its text")
            wait(50)
            compare(spy.count, 1, "no confirm sheet")
        }
    }
}
