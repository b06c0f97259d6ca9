import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// The browser-extension card under the bridge switch: whether the extension was in touch lately,
// the steps to load the unpacked extension by hand (only when its folder is beside the program),
// and the allowed extension ids with a way to revoke each. Nothing here opens a browser page or
// installs anything into a browser: the user pastes the address and loads the folder.
ColumnLayout {
    id: card
    objectName: "extensionCard"

    // Answers that arrive after the sheet closed are dropped with this object.
    property QtObject guard: null

    // Measured on the clock when the card is built again: on every notification of the provider
    // and on every new contact, never by a timer.
    readonly property var contact: Provider.lastContact
    readonly property bool connected: { Provider.revision; card.contact; return Provider.extensionConnected() }
    readonly property var folder: { Provider.revision; return Provider.extensionDir() }

    spacing: 8

    // 1. The status line.
    RowLayout {
        objectName: "statusLine"
        Layout.fillWidth: true
        spacing: 8
        Icon {
            objectName: "statusIcon"
            name: card.connected ? "check_circle" : "radio_button_unchecked"
            size: 18
            color: card.connected ? AppTheme.success : AppTheme.textSecondary
        }
        PlainLabel {
            objectName: "statusText"
            Layout.fillWidth: true
            text: card.connected ? S.browserExtLive + (card.contact && card.contact.browser ? " · " + card.contact.browser : "")
                                 : S.browserExtNotSeen
            color: card.connected ? AppTheme.success : AppTheme.textSecondary
            elide: Text.ElideRight
            font.pixelSize: 13
            font.weight: card.connected ? Font.DemiBold : Font.Normal
        }
    }

    // 2. The steps, only with the extension folder; open at first unless the extension is connected.
    Loader {
        objectName: "stepsLoader"
        Layout.fillWidth: true
        active: card.folder !== undefined
        visible: active
        sourceComponent: ExtensionSteps {
            folder: card.folder !== undefined ? card.folder : ""
            guard: card.guard
            Component.onCompleted: expanded = !card.connected
        }
    }

    // 3. and 4. The allowed extensions.
    Label {
        Layout.topMargin: 4
        text: S.browserExtApproved
        color: AppTheme.textSecondary
        font.pixelSize: 12
        font.weight: Font.DemiBold
    }
    Repeater {
        objectName: "approvedList"
        model: Provider.approvedExtensions
        delegate: RowLayout {
            required property string modelData
            objectName: "approved_" + modelData
            Layout.fillWidth: true
            spacing: 8
            PlainLabel {
                objectName: "extensionId"
                Layout.fillWidth: true
                text: parent.modelData
                font.family: "monospace"
                font.pixelSize: 12
                elide: Text.ElideRight
                maximumLineCount: 1
                // An id reads left to right in every language.
                LayoutMirroring.enabled: false
                horizontalAlignment: S.isRtl ? Text.AlignRight : Text.AlignLeft
            }
            OutlinedButton {
                objectName: "revoke"
                implicitHeight: 40
                leftPadding: 14
                rightPadding: 14
                tint: AppTheme.error
                text: S.browserExtRevoke
                // Which extension it revokes, told after the word every row's button shares.
                Accessible.description: parent.modelData
                onClicked: Provider.revokeExtension(parent.modelData)
            }
        }
    }
    Label {
        objectName: "noneAllowed"
        visible: Provider.approvedExtensions.length === 0
        text: S.browserExtNone
        color: AppTheme.textHint
        font.pixelSize: 12
    }
}
