import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// The "How to use" page, pushed over the home screen: a header with the logo, one numbered card
// for each of the guide's six sections, and the legal notice. In onboarding (the first start) a
// button under the list ends the introduction. The back arrow, the button and Escape close it.
Page {
    id: guide
    objectName: "guideScreen"

    property bool onboarding: false
    // The page asks to be closed; whoever pushed it takes it off.
    signal closeRequested()

    // The icon of a card by its position (from 0, modulo 6).
    readonly property var icons: ["link", "smart_display", "public", "cyclone", "tune", "bolt"]
    function iconAt(index) { return icons[index % 6] }

    focus: true
    Keys.onEscapePressed: function(event) { event.accepted = true; guide.closeRequested() }
    Keys.onBackPressed: function(event) { event.accepted = true; guide.closeRequested() }

    background: Rectangle {
        color: AppTheme.bg
        Behavior on color { ColorAnimation { duration: 200 } }
    }

    header: AppBar {
        objectName: "guideBar"
        title: S.help
        backAction: function() { guide.closeRequested() }
    }

    FocusInView { flickable: flick }

    Flickable {
        id: flick
        objectName: "guideList"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: Math.max(16, (flick.width - 760) / 2)
            y: 16
            width: Math.min(flick.width - 32, 760)
            spacing: 12

            // The hero: the logo with its glow, the title and the line under it.
            Rectangle {
                objectName: "guideHero"
                Layout.fillWidth: true
                implicitHeight: heroColumn.implicitHeight + 48
                radius: 20
                border.width: 1
                border.color: Qt.rgba(AppTheme.accent.r, AppTheme.accent.g, AppTheme.accent.b, 0.25)
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0.0; color: Qt.rgba(AppTheme.primaryDark.r, AppTheme.primaryDark.g, AppTheme.primaryDark.b, 0.22) }
                    GradientStop { position: 1.0; color: Qt.rgba(AppTheme.accent.r, AppTheme.accent.g, AppTheme.accent.b, 0.10) }
                }
                Column {
                    id: heroColumn
                    anchors.centerIn: parent
                    width: parent.width - 32
                    spacing: 10
                    ZorbelLogo {
                        size: 68
                        glow: true
                        anchors.horizontalCenter: parent.horizontalCenter
                    }
                    Item { width: 1; height: 4 }
                    Label {
                        objectName: "guideTitle"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: S.guideTitle
                        color: AppTheme.textPrimary
                        font.pixelSize: 22
                        font.bold: true
                    }
                    Label {
                        objectName: "guideIntro"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: S.guideIntro
                        color: AppTheme.textSecondary
                        font.pixelSize: 13
                    }
                }
            }

            Repeater {
                objectName: "guideCards"
                model: S.guideSections
                delegate: Rectangle {
                    id: card
                    required property var modelData
                    required property int index
                    readonly property int number: index + 1
                    readonly property string iconName: guide.iconAt(index)
                    objectName: "guideCard" + number
                    Layout.fillWidth: true
                    implicitHeight: Math.max(cardRow.implicitHeight, 52) + 28
                    radius: 12
                    color: AppTheme.card
                    Behavior on color { ColorAnimation { duration: 200 } }

                    RowLayout {
                        id: cardRow
                        anchors.fill: parent
                        anchors.margins: 14
                        spacing: 14

                        // The icon tile in the brand gradient, its number in a circle on its corner.
                        Item {
                            Layout.alignment: Qt.AlignTop
                            Layout.topMargin: 4
                            Layout.leftMargin: 4
                            implicitWidth: 48
                            implicitHeight: 48
                            Rectangle {
                                anchors.fill: parent
                                radius: 12
                                gradient: BrandGradient {}
                                Icon {
                                    objectName: "cardIcon"
                                    anchors.centerIn: parent
                                    name: card.iconName
                                    size: 24
                                    color: "white"
                                }
                            }
                            Rectangle {
                                x: -6
                                y: -6
                                width: 20
                                height: 20
                                radius: 10
                                color: AppTheme.surface
                                border.width: 1.5
                                border.color: AppTheme.primary
                                Label {
                                    objectName: "cardNumber"
                                    anchors.centerIn: parent
                                    text: card.number
                                    color: AppTheme.primary
                                    font.pixelSize: 10
                                    font.bold: true
                                }
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            PlainLabel {
                                objectName: "cardTitle"
                                Layout.fillWidth: true
                                text: card.modelData.title
                                wrapMode: Text.Wrap
                                font.pixelSize: 15
                                font.bold: true
                            }
                            PlainLabel {
                                objectName: "cardText"
                                Layout.fillWidth: true
                                text: card.modelData.body
                                wrapMode: Text.Wrap
                                color: AppTheme.textSecondary
                                font.pixelSize: 13
                                lineHeight: 1.15
                            }
                        }
                    }
                }
            }

            // The legal notice.
            Rectangle {
                objectName: "guideNotice"
                Layout.fillWidth: true
                implicitHeight: noticeRow.implicitHeight + 24
                radius: 12
                color: "transparent"
                border.width: 1
                border.color: AppTheme.border
                RowLayout {
                    id: noticeRow
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 10
                    Icon { name: "gavel"; size: 18; color: AppTheme.textHint; Layout.alignment: Qt.AlignTop }
                    Label {
                        Layout.fillWidth: true
                        // The disclaimer starts with the product's name: in Arabic the line still runs right to left.
                        text: (S.isRtl ? "\u200F" : "") + S.legalDisclaimer
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignLeft
                        wrapMode: Text.Wrap
                        color: AppTheme.textSecondary
                        font.pixelSize: 11
                    }
                }
            }
        }
    }

    // Only in onboarding, under the list and outside its scrolling.
    footer: Item {
        visible: guide.onboarding
        implicitHeight: guide.onboarding ? 50 + 24 : 0
        GradientButton {
            objectName: "gotIt"
            text: S.guideGotIt
            x: 16
            y: 12
            width: parent.width - 32
            height: 50
            action: function() { guide.closeRequested() }
            Label {
                anchors.centerIn: parent
                text: S.guideGotIt
                textFormat: Text.PlainText
                color: "white"
                font.pixelSize: 15
                font.bold: true
            }
        }
    }
}
