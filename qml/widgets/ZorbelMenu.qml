import QtQuick
import QtQuick.Controls
import Zorbel

// A popup menu on the card colour with radius 12 and a 1-px border; open it at a point with
// popup(x, y). Its entries are MenuEntry and MenuDivider items. It is as wide as its widest entry
// (at least 220, at most the window less a margin), so long labels (French) show whole.
Menu {
    id: menu
    topPadding: 6
    bottomPadding: 6

    function fitEntries() {
        let widest = 0
        for (let i = 0; i < count; ++i) {
            const entry = itemAt(i)
            if (entry) widest = Math.max(widest, entry.implicitWidth)
        }
        const room = parent ? parent.width - 16 : Infinity
        width = Math.min(Math.max(220, widest + leftPadding + rightPadding), room)
    }
    onAboutToShow: fitEntries()

    background: Rectangle {
        implicitWidth: 220
        radius: 12
        color: AppTheme.card
        border.width: 1
        border.color: AppTheme.border
    }
}
