import QtQuick
import Zorbel

// The keyboard's focus mark: a 2-px ring just outside a control that took the focus from the
// keyboard (Tab, Backtab or a shortcut); a pointer press shows none. A plain rectangle, so both
// renderers draw it. Place it as a child of the control (or give it the control). The ring has
// the text colour: it stands apart from the page and from the brand colours of the buttons in
// both themes. On a surface that stays dark in both themes (the date and time pickers: an item
// around the mark says `darkSurface: true`) it has that surface's light text colour.
Rectangle {
    id: mark
    objectName: "focusMark"

    property Item control: parent
    property real gap: 2
    property real controlRadius: 8

    readonly property bool shown: !!control && (control.visualFocus !== undefined ? control.visualFocus : control.activeFocus)

    anchors.fill: parent
    anchors.margins: -gap
    z: 100
    visible: shown
    radius: controlRadius + gap
    color: "transparent"
    border.width: 2
    readonly property bool onDarkSurface: {
        for (let p = mark.parent; p; p = p.parent) if (p.darkSurface === true) return true
        return false
    }
    border.color: onDarkSurface ? "#e0f4f2" : AppTheme.textPrimary
}
