import QtQuick
import QtQuick.Layouts
import Zorbel

// The small label above a section of the settings sheet: an icon and the text.
RowLayout {
    property string iconName
    property string text

    spacing: 6
    Layout.topMargin: 14
    Layout.bottomMargin: 6
    Icon { name: parent.iconName; size: 16; color: AppTheme.primary }
    PlainLabel {
        Layout.fillWidth: true
        text: parent.text
        // At the start of the line in both directions ("Windows" is the same word in every language).
        horizontalAlignment: Text.AlignLeft
        color: AppTheme.textSecondary
        font.pixelSize: 12
        font.weight: Font.DemiBold
    }
}
