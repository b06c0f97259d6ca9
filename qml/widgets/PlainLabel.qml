import QtQuick
import QtQuick.Controls
import Zorbel

// A label for text that comes from outside (titles, file names, URLs, server messages, extension
// ids): always plain text, so markup shows as typed and nothing it names is ever loaded.
Label {
    textFormat: Text.PlainText
    color: AppTheme.textPrimary
}
