import QtQuick
import Zorbel

// A divider of the theme: 1 px in the border colour.
Rectangle {
    implicitHeight: 1
    implicitWidth: 100
    color: AppTheme.border
}
