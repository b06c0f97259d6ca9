import QtQuick
import Zorbel

// Keeps the control that has the keyboard's focus in view inside a Flickable (a sheet's page, a
// list, a row of chips): when the focus moves to a control inside it, the view scrolls the least
// that shows the control whole. Give it the Flickable; it draws nothing.
Item {
    id: follower

    property Flickable flickable
    // Room kept beside the control, so its focus mark shows too.
    property real margin: 8

    readonly property Item focused: Window.activeFocusItem
    visible: false
    onFocusedChanged: Qt.callLater(follower.reveal)

    function reveal() {
        const f = flickable
        const item = Window.activeFocusItem
        if (!f || !item || !f.visible) return
        let p = item
        while (p && p !== f.contentItem) p = p.parent
        if (!p) return
        const at = item.mapToItem(f.contentItem, 0, 0)
        if (f.contentHeight > f.height || f.flickableDirection === Flickable.VerticalFlick) {
            let y = f.contentY
            if (at.y - margin < y) y = at.y - margin
            else if (at.y + item.height + margin > y + f.height) y = at.y + item.height + margin - f.height
            const minY = f.originY - f.topMargin
            const maxY = Math.max(minY, f.originY + f.contentHeight + f.bottomMargin - f.height)
            f.contentY = Math.max(minY, Math.min(maxY, y))
        }
        if (f.contentWidth > f.width) {
            let x = f.contentX
            if (at.x - margin < x) x = at.x - margin
            else if (at.x + item.width + margin > x + f.width) x = at.x + item.width + margin - f.width
            const minX = f.originX - f.leftMargin
            const maxX = Math.max(minX, f.originX + f.contentWidth + f.rightMargin - f.width)
            f.contentX = Math.max(minX, Math.min(maxX, x))
        }
    }
}
