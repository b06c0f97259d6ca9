import QtQuick
import Zorbel

// One glyph of the Material icon font, by its name ("content_copy"). Icons are 20 in the
// secondary text colour unless told otherwise.
Text {
    property string name
    property int size: 20
    // Turned to face the reading direction (a back arrow points right in Arabic).
    property bool mirror: false

    text: name
    textFormat: Text.PlainText
    font.family: "Material Icons"
    font.pixelSize: size
    color: AppTheme.textSecondary
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    // Icons are pictures, not words: never mirrored, never laid out right to left.
    LayoutMirroring.enabled: false
    transform: Scale {
        origin.x: width / 2
        xScale: mirror && S.isRtl ? -1 : 1
    }
}
