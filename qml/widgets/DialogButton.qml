import QtQuick
import QtQuick.Controls
import Zorbel

// A text button of a dialog's button row: flat, its words as written (sentence case like the rest
// of the window, not the style's capitals), with the keyboard's focus mark.
Button {
    id: button
    flat: true
    font.capitalization: Font.MixedCase
    Accessible.name: text
    FocusMark { controlRadius: 4 }
}
