import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// The expandable tile with the four steps that load the unpacked extension into Chrome or Edge:
// two address chips that copy the browser's extensions page, the button that shows the extension
// folder, and two notes. It keeps the open or closed state the user gives it.
Rectangle {
    id: tile
    objectName: "extensionSteps"

    property string folder
    property QtObject guard: null
    property bool expanded: false

    implicitHeight: column.implicitHeight + 2
    radius: 10
    color: "transparent"
    border.width: 1
    border.color: AppTheme.border

    function copy(address) {
        Clipboard.copy(address, tile.guard, function() { Notices.show(S.browserExtCopied) })
    }

    ColumnLayout {
        id: column
        x: 1
        y: 1
        width: parent.width - 2
        spacing: 0

        ItemDelegate {
            objectName: "stepsHeader"
            Layout.fillWidth: true
            implicitHeight: 44
            focusPolicy: Qt.StrongFocus
            Accessible.name: S.browserExtStepsTitle
            // Open or closed, told as the header's on/off state.
            checkable: true
            checked: tile.expanded
            onToggled: checked = Qt.binding(function() { return tile.expanded })
            onClicked: tile.expanded = !tile.expanded
            FocusMark { gap: -1 }
            contentItem: RowLayout {
                spacing: 8
                Icon { name: "help_outline"; size: 18; color: AppTheme.primary }
                Label {
                    Layout.fillWidth: true
                    text: S.browserExtStepsTitle
                    color: AppTheme.textPrimary
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                }
                Icon { name: tile.expanded ? "expand_less" : "expand_more"; size: 20 }
            }
        }

        ColumnLayout {
            objectName: "stepsBody"
            visible: tile.expanded
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 12
            spacing: 10

            Step {
                number: 1
                text: S.browserExtStep1
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    AddressChip { objectName: "copyChrome"; address: "chrome://extensions" }
                    AddressChip { objectName: "copyEdge"; address: "edge://extensions" }
                }
            }
            Note { note: S.browserExtWhyCopy }
            Step { number: 2; text: S.browserExtStep2 }
            Step {
                number: 3
                text: S.browserExtStep3
                OutlinedButton {
                    objectName: "openExtensionFolder"
                    implicitHeight: 36
                    iconName: "folder_open"
                    text: S.browserExtOpenFolder
                    onClicked: ShellService.openDirectory(tile.folder)
                }
            }
            Step { number: 4; text: S.browserExtStep4 }
            Note { note: S.browserExtFirefoxNote }
        }
    }

    // One numbered step: the number in a small rounded square, the text, and an optional control.
    component Step: RowLayout {
        id: step
        property int number
        property string text
        default property alias control: below.data
        Layout.fillWidth: true
        spacing: 10
        Rectangle {
            Layout.alignment: Qt.AlignTop
            implicitWidth: 22
            implicitHeight: 22
            radius: 6
            color: Qt.rgba(AppTheme.accent.r, AppTheme.accent.g, AppTheme.accent.b, 0.18)
            Label {
                anchors.centerIn: parent
                text: step.number
                color: AppTheme.accent
                font.pixelSize: 12
                font.bold: true
            }
        }
        ColumnLayout {
            id: below
            Layout.fillWidth: true
            spacing: 6
            Label {
                Layout.fillWidth: true
                text: step.text
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.Wrap
                color: AppTheme.textPrimary
                font.pixelSize: 13
            }
        }
    }

    // A small note under the step texts. A note may start with a name in Latin letters: in Arabic
    // its line still runs right to left.
    component Note: Label {
        property string note
        text: (S.isRtl ? "\u200F" : "") + note
        Layout.fillWidth: true
        Layout.leftMargin: 32
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignLeft
        wrapMode: Text.Wrap
        color: AppTheme.textSecondary
        font.pixelSize: 11
    }

    // An address of a browser's extensions page; a tap copies it.
    component AddressChip: AbstractButton {
        id: chip
        property string address
        implicitHeight: 30
        implicitWidth: chipRow.implicitWidth + 20
        Accessible.name: address
        onClicked: tile.copy(address)
        FocusMark {}
        background: Rectangle {
            radius: 8
            color: chip.down ? Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.18) : AppTheme.card
            border.width: 1
            border.color: AppTheme.border
        }
        contentItem: Item {
            Row {
                id: chipRow
                anchors.centerIn: parent
                spacing: 6
                // An address reads left to right in every language.
                LayoutMirroring.enabled: false
                Icon { name: "content_copy"; size: 14; color: AppTheme.primary; anchors.verticalCenter: parent.verticalCenter }
                Label {
                    text: chip.address
                    textFormat: Text.PlainText
                    font.family: "monospace"
                    font.pixelSize: 12
                    color: AppTheme.textPrimary
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
}
