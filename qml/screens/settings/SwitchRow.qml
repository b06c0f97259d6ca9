import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// One switch row of the settings sheet: icon, title, optional subtitle and a switch showing the
// stored value. A tap anywhere on the row hands the flipped value to `toggled`; the row never keeps
// a value of its own, so it always shows what the provider stored.
ItemDelegate {
    id: row

    property string iconName
    property string title
    property string subtitle
    property bool value
    property color accent: AppTheme.primary
    signal toggled(bool on)

    width: parent ? parent.width : implicitWidth
    leftPadding: 12
    rightPadding: 8
    topPadding: 8
    bottomPadding: 8
    Accessible.name: title
    onClicked: row.toggled(!row.value)

    contentItem: RowLayout {
        spacing: 12
        Icon {
            name: row.iconName
            color: row.value ? row.accent : AppTheme.textHint
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            // Both lines start where the row starts, whatever the direction of their words.
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                text: row.title
                color: AppTheme.textPrimary
                font.pixelSize: 14
                font.weight: Font.Medium
                wrapMode: Text.Wrap
            }
            PlainLabel {
                objectName: "subtitle"
                Layout.fillWidth: true
                visible: row.subtitle !== ""
                horizontalAlignment: Text.AlignLeft
                text: row.subtitle
                color: AppTheme.textSecondary
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
        }
        ZorbelSwitch {
            objectName: "switch"
            checked: row.value
            Accessible.name: row.title
            Accessible.description: row.subtitle
            // The row decides: a tap on the switch is a tap on the row.
            onToggled: {
                checked = Qt.binding(function() { return row.value })
                row.toggled(!row.value)
            }
        }
    }
}
