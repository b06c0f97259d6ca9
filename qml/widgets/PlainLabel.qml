import QtQuick
import QtQuick.Controls
import Zorbel

// A label for text that comes from outside (titles, file names, URLs, server messages, extension
// ids): always plain text, so markup shows as typed and nothing it names is ever loaded. It starts
// where the screen's lines start (the right in Arabic), whatever the direction of its own words.
// When its room cuts the text short (elided or past its last line), the pointer shows the whole
// text as a tooltip; screen readers read the whole text in any case.
Label {
    id: label
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignLeft
    color: AppTheme.textPrimary

    HoverHandler {
        id: hover
        enabled: label.truncated
    }
    ToolTip.visible: label.truncated && hover.hovered
    ToolTip.text: label.text
    ToolTip.delay: 500
}
