import QtQuick
import QtQuick.Controls
import Zorbel

// The line between groups of menu entries: 16 high, 1 px in the border colour.
MenuSeparator {
    implicitHeight: 16
    topPadding: 0
    bottomPadding: 0
    contentItem: Item {
        implicitHeight: 16
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            height: 1
            color: AppTheme.border
        }
    }
}
