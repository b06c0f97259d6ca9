import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// A bottom sheet opened over a page, holding property rows as the properties sheet will.
Item {
    id: page

    // A pushed page of the theme behind the sheet: app bar, card, input, raised button, divider.
    AppBar {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        title: S.guideTitle
        backAction: function() {}
    }
    ColumnLayout {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        spacing: 12
        Card {
            Layout.fillWidth: true
            height: 64
            Row {
                anchors.centerIn: parent
                spacing: 12
                ZorbelLogo { size: 26; anchors.verticalCenter: parent.verticalCenter }
                PlainLabel { text: S.guideIntro; anchors.verticalCenter: parent.verticalCenter }
            }
        }
        InputField { Layout.fillWidth: true; placeholderText: S.proxyHint }
        InputField { Layout.fillWidth: true; text: "https://example.com"; focus: true }
        Divider { Layout.fillWidth: true }
        RaisedButton { text: S.save }
    }

    BottomSheet {
        id: sheet
        initialFraction: 0.45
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
