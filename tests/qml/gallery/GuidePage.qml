import QtQuick
import Zorbel

// The guide as it opens on the first start (with its button), at the top or scrolled to its end.
GuideScreen {
    id: guide
    property bool atEnd: false
    onboarding: true
    // Once the cards are laid out.
    Timer {
        interval: 300
        running: guide.atEnd
        onTriggered: {
            const flick = guide.findFlick(guide)
            if (flick) flick.contentY = Math.max(0, flick.contentHeight - flick.height)
        }
    }
    function findFlick(item) {
        if (item.objectName === "guideList") return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = findFlick(item.children[i])
            if (found) return found
        }
        return null
    }
}
