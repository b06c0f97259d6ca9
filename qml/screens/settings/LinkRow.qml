import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// One link row: an icon on a coloured badge, a title, a one-line subtitle and the link it opens.
ItemDelegate {
    id: row

    property string iconName
    property color badge: AppTheme.primary
    property string title
    property string subtitle
    property string link

    width: parent ? parent.width : implicitWidth
    padding: 8
    Accessible.name: title
    Accessible.description: subtitle
    focusPolicy: Qt.StrongFocus
    FocusMark { gap: -2; controlRadius: 8 }
    onClicked: Links.open(row.link)

    contentItem: RowLayout {
        spacing: 12
        Rectangle {
            implicitWidth: 36
            implicitHeight: 36
            radius: 10
            color: Qt.rgba(row.badge.r, row.badge.g, row.badge.b, 0.15)
            Icon { anchors.centerIn: parent; name: row.iconName; color: row.badge }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            PlainLabel {
                Layout.fillWidth: true
                text: row.title
                // At the start of the line in both directions, whatever script the text is in.
                horizontalAlignment: Text.AlignLeft
                color: AppTheme.textPrimary
                font.pixelSize: 14
                font.weight: Font.Medium
            }
            PlainLabel {
                Layout.fillWidth: true
                text: row.subtitle
                horizontalAlignment: Text.AlignLeft
                color: AppTheme.textSecondary
                font.pixelSize: 12
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        Icon { name: "open_in_new"; size: 16; color: AppTheme.textHint }
    }
}
