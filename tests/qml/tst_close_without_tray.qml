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
        id: dialogComponent
        CloseWithoutTrayDialog {}
    }
    Component {
        id: spyComponent
        SignalSpy { signalName: "answered" }
    }

    TestCase {
        name: "CloseWithoutTray"
        when: windowShown

        function init() { TestSupport.reset() }
        function cleanup() { Provider.setLanguage("en") }

        function open() {
            const dialog = createTemporaryObject(dialogComponent, root)
            dialog.open()
            tryCompare(dialog, "opened", true)
            return dialog
        }

        // It says where the window goes, and Quit and "Keep downloading" answer; Escape leaves the
        // window as it was, to be asked again at the next close.
        function test_itSaysWhereTheWindowGoesAndAnswers_data() {
            return [ { tag: "quit", button: "quitButton", quit: true },
                     { tag: "keep", button: "keepButton", quit: false },
                     { tag: "escape", button: "", quit: undefined } ]
        }
        function test_itSaysWhereTheWindowGoesAndAnswers(data) {
            const dialog = open()
            const spy = createTemporaryObject(spyComponent, root, { target: dialog })
            compare(dialog.title, "Zorbel is still downloading")
            const body = findChild(dialog, "body").text
            verify(body.indexOf("taskbar") >= 0 && body.indexOf("start Zorbel again") >= 0, body)
            compare(findChild(dialog, "quitButton").text, "Quit")
            compare(findChild(dialog, "keepButton").text, "Keep downloading")
            if (data.button) mouseClick(findChild(dialog, data.button))
            else keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
            compare(spy.count, data.quit === undefined ? 0 : 1)
            if (data.quit !== undefined) compare(spy.signalArguments[0][0], data.quit)
        }

        // Arabic: its own texts (the gallery shows the mirrored layout of the window).
        function test_arabicTexts() {
            Provider.setLanguage("ar")
            const dialog = open()
            compare(dialog.title, "لا يزال Zorbel يحمّل")
            compare(findChild(dialog, "keepButton").text, "مواصلة التحميل")
            compare(findChild(dialog, "quitButton").text, "خروج")
        }
    }
}
