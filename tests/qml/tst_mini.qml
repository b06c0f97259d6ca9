import QtQuick
import QtQuick.Controls
import QtTest
import Zorbel
import ZorbelTest

// The mini form's screen on a real provider: idle and progress content, and its buttons acting on
// the task they show.
Item {
    id: root
    width: 320
    height: 120

    Component {
        id: miniScreen
        MiniWindow { anchors.fill: parent }
    }

    TestCase {
        name: "MiniWindow"
        when: windowShown

        function init() { TestSupport.reset() }
        function cleanupTestCase() { TestSupport.reset() }

        function task(id) { return Provider.tasks.get(Provider.tasks.indexOf(id)) }
        function shown(screen, name) {
            const item = findChild(screen, name)
            return item !== null && item.visible
        }

        function test_withoutADownloadTheNameAndRestore() {
            const screen = createTemporaryObject(miniScreen, root, { progress: null })
            verify(shown(screen, "miniIdle"))
            verify(!shown(screen, "miniProgress"))
            verify(findChild(findChild(screen, "miniIdle"), "restore") !== null)
        }

        function test_progressShowsTheDownloadAndItsButtonsActOnIt() {
            const id = TestSupport.seedTask("ubuntu-24.04-desktop-amd64.iso")
            TestSupport.setStatus(id, "downloading")
            const progress = { id: id, title: "<b>ubuntu</b>-24.04-desktop-amd64.iso", percent: 62.5, speed: "4.2 MB/s", paused: false }
            const screen = createTemporaryObject(miniScreen, root, { progress: progress })
            verify(shown(screen, "miniProgress"))
            verify(!shown(screen, "miniIdle"))
            compare(findChild(screen, "miniTitle").text, "<b>ubuntu</b>-24.04-desktop-amd64.iso")
            compare(findChild(screen, "miniTitle").textFormat, Text.PlainText)
            compare(findChild(screen, "miniPercent").text, "63%")
            compare(findChild(screen, "miniSpeed").text, "4.2 MB/s")
            fuzzyCompare(findChild(screen, "miniBar").value, 0.625, 1e-9)
            // Nearly done is not done.
            screen.progress = { id: id, title: progress.title, percent: 99.6, speed: "4.2 MB/s", paused: false }
            compare(findChild(screen, "miniPercent").text, "99%")
            screen.progress = progress

            verify(findChild(screen, "resume") === null, "no play button while it runs")
            mouseClick(findChild(screen, "pause"))
            tryVerify(function() { return task(id).isPaused === true })

            screen.progress = { id: id, title: progress.title, percent: 62.5, speed: "", paused: true }
            verify(findChild(screen, "pause") === null, "no pause button while it is paused")
            mouseClick(findChild(screen, "resume"))
            tryVerify(function() { return task(id).isPaused === false })

            mouseClick(findChild(screen, "cancel"))
            tryVerify(function() { return task(id).status === "cancelled" })
        }
    }
}
