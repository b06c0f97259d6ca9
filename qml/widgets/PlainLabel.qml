import QtQuick
import QtQuick.Controls
import Zorbel

// A label for text that comes from outside (titles, file names, URLs, server messages, extension
// ids): always plain text, so markup shows as typed and nothing it names is ever loaded. It starts
// where the screen's lines start (the right in Arabic), whatever the direction of its own words.
Label {
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignLeft
    color: AppTheme.textPrimary
}
