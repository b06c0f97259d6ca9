import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// Every shared control and building block, with texts of the language in use.
Item {
    id: page

    Component.onCompleted: {
        Notices.show(S.copied, Notices.copiedMs)
        menu.popup(page.width - 250, 300)
    }

    Flow {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16

        // Logo and title, as the app bar shows them, and the guide's large logo.
        Rectangle {
            width: 400; height: 120; radius: 12; color: AppTheme.surface
            border.color: AppTheme.border
            RowLayout {
                anchors.fill: parent
                anchors.margins: 16
                spacing: 12
                ZorbelLogo { size: 26 }
                ColumnLayout {
                    spacing: 2
                    Label { text: "Zorbel"; color: AppTheme.primary; font.pixelSize: 16; font.bold: true; font.letterSpacing: 0.2 }
                    Label { text: S.guideIntro; color: AppTheme.textSecondary; font.pixelSize: 11 }
                }
                Item { Layout.fillWidth: true }
                ZorbelLogo { size: 68 }
            }
        }

        // Buttons: with an action, without one.
        Rectangle {
            width: 400; height: 120; radius: 12; color: AppTheme.card
            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 16
                spacing: 12
                GradientButton { Layout.fillWidth: true; text: S.startDownload; action: function() {} }
                RowLayout {
                    spacing: 12
                    GradientButton { text: S.download; action: null }
                    Switch { checked: true }
                    Button { text: S.apply; highlighted: true }
                    Icon { name: "download" }
                    Icon { name: "content_copy"; color: AppTheme.primary }
                }
            }
        }

        // Progress bars (3, 4, 5 high) and speed charts.
        Rectangle {
            width: 400; height: 190; radius: 12; color: AppTheme.card
            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 16
                spacing: 10
                GradientProgressBar { Layout.fillWidth: true; implicitHeight: 3; value: 0 }
                GradientProgressBar { Layout.fillWidth: true; implicitHeight: 4; value: 0.35 }
                GradientProgressBar { Layout.fillWidth: true; implicitHeight: 5; value: 1.3 }
                SpeedChart {
                    Layout.fillWidth: true
                    samples: [120, 340, 310, 560, 800, 760, 900, 640, 700, 1020, 980, 1100, 850, 920]
                }
                SpeedChart { Layout.fillWidth: true; samples: [0, 0] }
                SpeedChart { Layout.fillWidth: true; samples: [500] } // takes no space
                PlainLabel { text: "1.2 MB/s · 42.5%"; color: AppTheme.textSecondary; font.pixelSize: 11 }
            }
        }

        // Property rows, one with outside markup that must show as typed.
        Rectangle {
            width: 400; height: 190; radius: 16; color: AppTheme.card
            Column {
                anchors.fill: parent
                anchors.margins: 12
                PropRow { width: parent.width; label: S.propName; value: "<b>x</b><img src=track.png>.zip" }
                PropRow { width: parent.width; label: S.propUrl; value: "https://example.com/files/a-very-long-name-that-wraps-onto-two-lines/report.pdf"; copyable: true }
                PropRow { width: parent.width; label: S.propStatus; value: S.downloading }
                PropRow { width: parent.width; label: S.propAdded; value: "2025-03-07 09:05" }
            }
        }

        // Chips: filters (one selected), information chips with icons.
        Rectangle {
            width: 816; height: 96; radius: 12; color: AppTheme.surface
            Column {
                anchors.fill: parent
                anchors.margins: 12
                spacing: 10
                Row {
                    spacing: 8
                    Chip { text: S.filterAll; checked: true }
                    Chip { text: S.downloading }
                    Chip { text: S.queued }
                    Chip { text: S.completed }
                    Chip { text: S.filterFailed }
                    Chip { text: S.filterVideo }
                }
                Row {
                    spacing: 8
                    Chip { checkable: false; iconName: "schedule"; text: "03:25" }
                    Chip { checkable: false; iconName: "visibility"; text: "1.2M " + S.viewsSuffix; tint: AppTheme.accent }
                    Chip { checkable: false; iconName: "check_circle"; text: S.completed; tint: AppTheme.success }
                    Chip { checkable: false; iconName: "error"; text: S.errFailed; tint: AppTheme.error }
                }
            }
        }

        // Fonts: the guide's text with its emoji, in the language in use.
        PlainLabel {
            width: 400
            wrapMode: Text.Wrap
            text: S.guideSections.length > 2 ? S.guideSections[2].body : ""
            color: AppTheme.textSecondary
            font.pixelSize: 12
        }
    }

    ZorbelMenu {
        id: menu
        MenuEntry { objectName: "open"; iconName: "open_in_new"; text: S.openFile }
        MenuEntry { objectName: "open_with"; iconName: "apps"; text: S.openWith }
        MenuEntry { objectName: "copy_url"; iconName: "link"; text: S.copyUrl }
        MenuDivider {}
        MenuEntry { objectName: "remove"; iconName: "playlist_remove"; text: S.removeFromList }
        MenuEntry { objectName: "delete_file"; iconName: "delete"; text: S.deleteWithFile; entryColor: AppTheme.error }
    }
}
