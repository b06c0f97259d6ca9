import QtQuick
import QtQuick.Controls
import QtTest
import Zorbel
import ZorbelTest

ThemedPage {
    id: root
    width: 480
    height: 400

    ListView {
        id: list
        anchors.fill: parent
        model: Provider.tasks
        delegate: Item {
            width: ListView.view.width
            height: 40
            property string taskId: model.id
            PlainLabel { objectName: "title"; text: model.title }
            PlainLabel { objectName: "progress"; x: 300; text: model.progress.toFixed(1) + "%" }
        }
    }

    Component {
        id: guardItem
        Item {}
    }
    Component {
        id: boundLabel
        Label { text: S.copied }
    }
    Component {
        id: twoInARow
        Row {
            width: 200
            Rectangle { objectName: "first"; width: 50; height: 10 }
            Rectangle { objectName: "second"; width: 50; height: 10 }
        }
    }
    Component {
        id: richLabel
        Label {}
    }

    TestCase {
        name: "Provider"
        when: windowShown

        function init() { TestSupport.reset() }
        function cleanupTestCase() { TestSupport.reset() }

        function test_newTaskIsARowAndProgressChangesItInPlace() {
            let inserted = 0, resets = 0, changes = 0
            const model = Provider.tasks
            const onInsert = function() { ++inserted }
            const onReset = function() { ++resets }
            const onChange = function() { ++changes }
            model.rowsInserted.connect(onInsert)
            model.modelReset.connect(onReset)
            model.dataChanged.connect(onChange)
            const revision = Provider.revision
            let added = 0
            const onAdded = function() { ++added }
            Provider.taskAdded.connect(onAdded)

            const first = TestSupport.seedTask("first.zip")
            const second = TestSupport.seedTask("second.zip")
            compare(inserted, 2)
            compare(list.count, 2)
            verify(Provider.revision > revision)
            list.forceLayout()
            const row = list.itemAtIndex(1)
            compare(row.taskId, first, "newest first")

            TestSupport.setProgress(first, 42.25, 1258291) // 1.2 MB/s
            compare(changes, 1)
            compare(resets, 0)
            list.forceLayout()
            compare(list.itemAtIndex(1), row, "the same delegate, updated")
            compare(findChild(row, "progress").text, "42.3%")

            compare(added, 2, "one taskAdded per new task")
            model.rowsInserted.disconnect(onInsert)
            model.modelReset.disconnect(onReset)
            model.dataChanged.disconnect(onChange)
            Provider.taskAdded.disconnect(onAdded)
        }

        function test_answerGoesToALiveCaller() {
            const caller = createTemporaryObject(guardItem, root)
            let answer
            Provider.fetchAndStart(TestSupport.slowFileUrl(), "", caller, function(ok) { answer = ok })
            tryVerify(function() { return answer !== undefined }, 10000)
            compare(answer, true, "a plain file starts at once")
            compare(Provider.tasks.count, 1)
        }

        function test_answerIsDroppedOnceTheCallerIsGone() {
            const caller = guardItem.createObject(root)
            let called = false
            Provider.fetchAndStart(TestSupport.slowFileUrl(), "", caller, function() { called = true })
            verify(Provider.isFetching)
            caller.destroy()
            wait(0)
            tryCompare(Provider.tasks, "count", 1, 10000) // the fetch ended and started the task
            wait(50)
            compare(called, false)
        }

        function test_languageSwitchRelabelsAtOnce() {
            const label = createTemporaryObject(boundLabel, root)
            compare(label.text, "Copied")
            Provider.setLanguage("fr")
            compare(label.text, "Copié")
            Provider.setLanguage("ar")
            compare(label.text, "تم النسخ")
            compare(Provider.settings.language, "ar")
        }

        function test_arabicMirrorsARow() {
            const row = createTemporaryObject(twoInARow, root)
            verify(findChild(row, "first").x < findChild(row, "second").x)
            Provider.setLanguage("ar")
            verify(findChild(row, "first").x > findChild(row, "second").x, "right to left")
            Provider.setLanguage("en")
            verify(findChild(row, "first").x < findChild(row, "second").x)
        }

        function test_markupInATitleShowsAsTypedAndLoadsNothing() {
            const title = "<b>x</b><img src=\"" + TestSupport.origin + "/img/track.png\">"
            TestSupport.seedTask(title)
            list.forceLayout()
            const label = findChild(list.itemAtIndex(0), "title")
            compare(label.text, title)
            compare(label.textFormat, Text.PlainText)
            verify(label.implicitWidth > 100, "every character is drawn, the brackets too")

            // The same text in a label left to guess the format is fetched: the check above can fail.
            const control = createTemporaryObject(richLabel, root,
                { text: "<b>x</b><img src=\"" + TestSupport.origin + "/img/control.png\">" })
            tryVerify(function() { return TestSupport.requestCount("/img/control.png") > 0 }, 5000)
            compare(TestSupport.requestCount("/img/track.png"), 0)
        }
    }
}
