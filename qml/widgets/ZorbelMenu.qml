import QtQuick
import QtQuick.Controls
import Zorbel

// A popup menu on the card colour with radius 12 and a 1-px border; open it at a point with
// popup(x, y). Its entries are MenuEntry and MenuDivider items.
Menu {
    id: menu
    topPadding: 6
    bottomPadding: 6

    background: Rectangle {
        implicitWidth: 220
        radius: 12
        color: AppTheme.card
        border.width: 1
        border.color: AppTheme.border
    }
}
