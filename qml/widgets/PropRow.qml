import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// One label/value line of a properties sheet: the label in a 70-px column, the value wrapping in
// the rest, and, when copyable, a copy button that puts the value on the clipboard and, if the row
// is still shown by then, says "Copied" for 1 s.
Item {
    id: row

    property string label
    property string value
    // A path, an address or a code: kept left to right as one piece inside Arabic text.
    property bool leftToRight: false
    property bool copyable: false

    implicitHeight: line.implicitHeight + 12
    implicitWidth: 300

    RowLayout {
        id: line
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: 6
        spacing: 0

        Label {
            objectName: "label"
            Layout.preferredWidth: 70
            Layout.maximumWidth: 70
            Layout.alignment: Qt.AlignTop
            text: row.label
            textFormat: Text.PlainText
            // The start edge in either direction (mirrored in Arabic), whatever the text's own.
            horizontalAlignment: Text.AlignLeft
            wrapMode: Text.Wrap
            font.pixelSize: 12
            font.weight: Font.DemiBold
            color: AppTheme.textHint
        }
        Item { Layout.preferredWidth: 8 }
        PlainLabel {
            objectName: "value"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            text: row.leftToRight && S.isRtl ? RowTexts.leftToRight(row.value) : row.value
            // Read out as it is, without the marks that keep it in one piece on screen.
            Accessible.name: row.value
            horizontalAlignment: Text.AlignLeft
            wrapMode: Text.Wrap
            font.pixelSize: 12
        }
        FlatToolButton {
            id: copy
            objectName: "copy"
            visible: row.copyable
            Layout.alignment: Qt.AlignTop
            Layout.leftMargin: 4
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
            padding: 0
            topInset: 0
            bottomInset: 0
            // Copies this row's value: said with the row's label ("Copy", "Path").
            Accessible.name: S.copyValue
            Accessible.description: row.label
            contentItem: Icon { name: "content_copy"; size: 15; color: AppTheme.textHint }
            onClicked: Clipboard.copy(row.value, row, function() { Notices.show(S.copied, Notices.copiedMs) })
        }
    }
}
