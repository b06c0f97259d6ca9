import QtQuick
import Zorbel
import ZorbelTest

// The settings sheet over an empty page, scrolled to a part of its length: 0 shows the top, the
// last part the end. The sheet opens at its largest, so each picture shows as much as it can.
// The extension folder lies beside the program (the steps show, open) and two extensions are
// allowed. "about" stands at the About card with an update found and its download under way.
Item {
    id: page

    property int part: 0
    property int parts: 6
    property bool about: false
    // A switch focused from the keyboard (by its row's name), scrolled into view with its mark.
    property string keyFocus: ""

    SettingsSheet {
        id: sheet
        initialFraction: 0.95
        Component.onCompleted: {
            Provider.setProxy("http://127.0.0.1:8080")
            TestSupport.setExtensionFolder(true)
            Provider.approveExtension("fjcpjmhnaedbkmbgjgnpokmlmjmaephd")
            Provider.approveExtension("eplkjfmbgahkhgidcdnodbjhiknmchol")
            if (page.about) TestSupport.setUpdate(["2.1.0", "https://example.com/zorbel", true])
            open()
        }
        onOpened: {
            const flick = findFlick(sheet.contentItem)
            if (page.keyFocus !== "") {
                findNamed(findNamed(sheet.contentItem, page.keyFocus), "switch").forceActiveFocus(Qt.TabFocusReason)
                return
            }
            if (page.about) {
                const card = findNamed(sheet.contentItem, "aboutCard")
                card.check()
                Qt.callLater(function() {
                    TestSupport.setUpdateProgress("downloading", 3250000, 8400000)
                    flick.contentY = Math.max(0, flick.contentHeight - flick.height)
                })
                return
            }
            flick.contentY = Math.round((flick.contentHeight - flick.height) * page.part / (page.parts - 1))
        }
        function findFlick(item) { return findNamed(item, "sheetFlickable") }
        function findNamed(item, name) {
            if (item.objectName === name) return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = findNamed(item.children[i], name)
                if (found) return found
            }
            return null
        }
    }
    Component.onDestruction: Provider.setProxy("")
}
