import QtQuick
import QtQuick.Controls
import Zorbel

// The Downloads tab without any task: centred, and scrollable when the space is short.
Flickable {
    id: view
    objectName: "downloadsEmpty"
    contentWidth: width
    contentHeight: Math.max(height, column.implicitHeight + 32)
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    Column {
        id: column
        width: Math.min(view.width - 48, 420)
        anchors.horizontalCenter: parent.horizontalCenter
        y: Math.max(16, (view.height - implicitHeight) / 2)
        spacing: 10

        EmptyCircle { iconName: "inbox"; anchors.horizontalCenter: parent.horizontalCenter }
        Label {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: S.noDownloads
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: AppTheme.textPrimary
        }
        Label {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: S.pasteHint
            font.pixelSize: 12
            color: AppTheme.textSecondary
        }
        Label {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: S.shareHint
            font.pixelSize: 12
            color: AppTheme.textHint
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 4
            topPadding: 6
            Icon { name: "info_outline"; size: 13; color: AppTheme.textHint; anchors.verticalCenter: parent.verticalCenter }
            Label {
                text: S.legalDisclaimerShort
                font.pixelSize: 11
                color: AppTheme.textHint
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
