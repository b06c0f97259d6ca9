import QtQuick
import Zorbel

// A card of the theme: the card colour, corner radius 12, no elevation, no outline.
Rectangle {
    radius: 12
    color: AppTheme.card
    Behavior on color { ColorAnimation { duration: 200 } }
}
