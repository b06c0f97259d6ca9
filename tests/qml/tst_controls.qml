import QtQuick
import QtQuick.Controls
import QtTest
import Zorbel
import ZorbelTest

ThemedPage {
    id: root
    width: 480
    height: 360

    Component {
        id: button
        GradientButton { width: 200; height: 44 }
    }
    Component {
        id: bar
        GradientProgressBar { width: 200; height: 4 }
    }
    Component {
        id: chart
        SpeedChart { width: 200 }
    }
    Component {
        id: propRow
        PropRow { width: 300; label: "URL"; value: "https://example.com/a.zip"; copyable: true }
    }

    Component {
        id: sheet
        BottomSheet {
            initialFraction: 0.6
            minFraction: 0.4
            maxFraction: 0.9
            PropRow { width: parent.width; label: "URL"; value: "https://example.com/a.zip" }
        }
    }

    Component {
        id: tallSheet
        BottomSheet {
            property real bodyHeight: 100
            initialFraction: 0.5
            minFraction: 0.3
            maxFraction: 0.9
            Item { objectName: "body"; width: 10; height: bodyHeight }
            footerItems: Item { objectName: "footerButton"; width: 10; height: 48 }
        }
    }
    Component {
        id: plainLabel
        PlainLabel { width: 160; elide: Text.ElideRight }
    }

    TestCase {
        name: "Controls"
        when: windowShown

        function init() { TestSupport.reset() }
        function cleanupTestCase() { TestSupport.reset() }

        function test_disabledGradientButtonIsFlatAndIgnoresClicks() {
            Provider.toggleTheme() // light: the flat fill stays the dark border colour
            let runs = 0
            const b = createTemporaryObject(button, root, { text: "" })
            b.pressed.connect(function() { ++runs })
            verify(!b.enabled)
            waitForRendering(b)
            verify(Qt.colorEqual(grabImage(b).pixel(30, 22), "#1e3835"))
            mouseClick(b)
            compare(runs, 0)

            b.action = function() { ++runs }
            verify(b.enabled)
            waitForRendering(b)
            verify(!Qt.colorEqual(grabImage(b).pixel(30, 22), "#1e3835"), "the gradient once it has an action")
            mouseClick(b)
            compare(runs, 2, "the pressed signal and the action")
        }

        function test_barWidthIsTheClampedValue_data() {
            return [
                { tag: "above one", value: 1.3, width: 200 },
                { tag: "below zero", value: -0.2, width: 0 },
                { tag: "half", value: 0.5, width: 100 },
                { tag: "not a number", value: NaN, width: 0 },
            ]
        }
        function test_barWidthIsTheClampedValue(data) {
            const b = createTemporaryObject(bar, root, { value: data.value })
            const fill = findChild(b, "bar")
            compare(fill.width, data.width)
            compare(fill.visible, data.width > 0)
        }

        function test_chartNeedsTwoSamples_data() {
            return [
                { tag: "one sample", samples: [5], height: 0, top: 6 },
                { tag: "none", samples: [], height: 0, top: 1 },
                { tag: "10, 20, 50", samples: [10, 20, 50], height: 36, top: 60 },
                { tag: "0, 0", samples: [0, 0], height: 36, top: 1 },
            ]
        }
        function test_chartNeedsTwoSamples(data) {
            const c = createTemporaryObject(chart, root, { samples: data.samples })
            compare(c.implicitHeight, data.height)
            compare(c.drawn, data.height > 0)
            compare(c.yMax, data.top)
        }

        function test_propRowCopiesAndSaysCopiedForOneSecond() {
            TestSupport.holdClipboard(true)
            const row = createTemporaryObject(propRow, root)
            mouseClick(findChild(row, "copy"))
            compare(Clipboard.text(), "https://example.com/a.zip")
            compare(Notices.showing, false, "not before the clipboard answers")
            TestSupport.releaseClipboard()
            compare(Notices.currentText, "Copied")
            compare(Notices.durationMs, 1000)
            tryCompare(Notices, "showing", false, 3000, "gone after its second")
        }

        function test_propRowGoneBeforeTheClipboardAnswersShowsNothing() {
            TestSupport.holdClipboard(true)
            const row = createTemporaryObject(propRow, root, { value: "C:/temp/file.iso" })
            mouseClick(findChild(row, "copy"))
            compare(TestSupport.heldClipboardAnswers(), 1)
            row.destroy()
            wait(0)
            TestSupport.releaseClipboard()
            compare(Clipboard.text(), "C:/temp/file.iso", "the value is copied all the same")
            compare(Notices.showing, false)
        }

        function test_sheetOpensAtItsFractionAndClosesWhenDraggedBelowItsMinimum() {
            const s = createTemporaryObject(sheet, root)
            s.open()
            tryCompare(s, "opened", true)
            compare(s.height, Math.round(root.height * 0.6))
            const handle = findChild(s.contentItem, "handle")
            mouseDrag(handle, handle.width / 2, handle.height / 2, 0, -root.height * 0.2)
            verify(s.fraction > 0.75 && s.fraction <= 0.9, "dragged up, within its maximum: " + s.fraction)
            verify(s.opened)
            mouseDrag(handle, handle.width / 2, handle.height / 2, 0, root.height * 0.6)
            tryCompare(s, "visible", false, 3000, "released below its minimum")
        }

        // On a small window (the root is 360 high) a short sheet opens tall enough to show all of
        // it; one whose content cannot fit whole opens at its fraction and scrolls.
        function test_aSheetOpensTallEnoughForContentThatFits_data() {
            return [
                { tag: "fits at its fraction", body: 60, fraction: 0.5 },
                { tag: "fits when taller", body: 200, fraction: -1 },
                { tag: "never fits", body: 2000, fraction: 0.5 },
            ]
        }
        function test_aSheetOpensTallEnoughForContentThatFits(data) {
            const s = createTemporaryObject(tallSheet, root, { bodyHeight: data.body })
            s.open()
            tryCompare(s, "opened", true)
            if (data.fraction > 0) {
                compare(s.height, Math.round(root.height * data.fraction))
            } else {
                verify(s.height >= s.neededHeight - 1, "shows it whole: " + s.height + " for " + s.neededHeight)
                verify(s.height <= root.height * 0.9 + 1)
                const body = findChild(s.contentItem, "body")
                const footer = findChild(s.contentItem, "footerButton")
                const flick = findChild(s.contentItem, "sheetFlickable")
                verify(body.mapToItem(flick, 0, 0).y + body.height <= flick.height + 0.5, "the content shows whole")
                verify(footer.mapToItem(s.contentItem, 0, 0).y + footer.height <= s.contentItem.height + 0.5)
            }
            s.close()
            tryCompare(s, "visible", false)
        }

        function test_noticeTimes() {
            Notices.show("Download started")
            compare(Notices.durationMs, 2000)
            Notices.show("No file manager found — path copied", Notices.pathMs)
            compare(Notices.currentText, "No file manager found — path copied", "a new notice replaces the old")
            compare(Notices.durationMs, 3000)
            Notices.hide()
        }

        function test_aPlainLabelCutShortShowsItsWholeTextOnHover_data() {
            const longName = "Very long file name " + new Array(12).join("with-many-words-") + "end.mkv"
            return [
                { tag: "one line, elided", text: longName, lines: 1, cut: true },
                { tag: "two lines, wrapped", text: longName + " " + longName, lines: 2, cut: true },
                { tag: "fits", text: "a.zip", lines: 1, cut: false },
            ]
        }
        function test_aPlainLabelCutShortShowsItsWholeTextOnHover(data) {
            const l = createTemporaryObject(plainLabel, root, { text: data.text, maximumLineCount: data.lines,
                                                               wrapMode: data.lines > 1 ? Text.Wrap : Text.NoWrap })
            waitForRendering(l)
            compare(l.truncated, data.cut)
            compare(l.Accessible.name, data.text, "screen readers read the whole text")
            mouseMove(l, 20, 8)
            if (data.cut) {
                tryVerify(function() { return l.ToolTip.visible })
                compare(l.ToolTip.text, data.text)
            } else {
                verify(!l.ToolTip.visible)
            }
            mouseMove(root, 400, 300)
        }
    }
}
