import QtQuick
import QtQuick.Controls
import Zorbel

// A bottom sheet opened over a page, holding property rows as the properties sheet will.
Item {
    id: page

    Column {
        anchors.centerIn: parent
        spacing: 12
        ZorbelLogo { size: 68; anchors.horizontalCenter: parent.horizontalCenter }
        PlainLabel { text: S.properties; anchors.horizontalCenter: parent.horizontalCenter }
    }

    BottomSheet {
        id: sheet
        initialFraction: 0.6
        minFraction: 0.4
        maxFraction: 0.9
        cornerRadius: 16
        Label {
            width: parent.width
            text: S.properties
            font.pixelSize: 16
            font.bold: true
            color: AppTheme.textPrimary
            bottomPadding: 8
        }
        PropRow { width: parent.width; label: S.propName; value: "holiday-video-1080p.mp4"; copyable: true }
        PropRow { width: parent.width; label: S.propStatus; value: S.completed }
        PropRow { width: parent.width; label: S.propPath; value: "/home/user/Downloads/Zorbel/Videos/holiday-video-1080p.mp4"; copyable: true }
        PropRow { width: parent.width; label: S.propUrl; value: "https://example.com/v/holiday?quality=1080"; copyable: true }
        PropRow { width: parent.width; label: S.propAdded; value: "2026-01-01 00:07" }
    }

    Component.onCompleted: sheet.open()
}
