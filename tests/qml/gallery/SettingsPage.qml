import QtQuick
import Zorbel
import ZorbelTest

// The settings sheet over an empty page, scrolled to a quarter of its length: 0 shows the top, 3
// the end. The sheet opens at its largest, so each picture shows as much as it can.
Item {
    id: page

    property int part: 0

    SettingsSheet {
        id: sheet
        initialFraction: 0.95
        Component.onCompleted: {
            Provider.setProxy("http://127.0.0.1:8080")
            open()
        }
        onOpened: {
            const flick = findFlick(sheet.contentItem)
            flick.contentY = Math.round((flick.contentHeight - flick.height) * page.part / 3)
        }
        function findFlick(item) {
            if (item.objectName === "sheetFlickable") return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = findFlick(item.children[i])
                if (found) return found
            }
            return null
        }
    }
    Component.onDestruction: Provider.setProxy("")
}
