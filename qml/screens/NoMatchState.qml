import QtQuick
import QtQuick.Controls
import Zorbel

// Tasks exist but none passes the chosen filter.
Item {
    objectName: "noMatch"
    Column {
        anchors.centerIn: parent
        spacing: 8
        Icon { name: "filter_alt_off"; size: 40; color: AppTheme.textHint; anchors.horizontalCenter: parent.horizontalCenter }
        Label {
            text: S.noDownloads
            font.pixelSize: 14
            color: AppTheme.textHint
            anchors.horizontalCenter: parent.horizontalCenter
        }
    }
}
