import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// The format sheet of the current preview: every format, split into Video + Audio, Video Only and
// Audio Only by what it carries, in the preview's order. A tap on a row starts that format's
// download (without a custom name) and closes the sheet. It shows nothing while there is no preview.
BottomSheet {
    id: sheet
    objectName: "formatPicker"

    // The link the preview card was built for.
    property string url

    readonly property var info: Provider.videoInfo
    readonly property var formats: info ? info.formats : []
    property alias currentTab: tabs.currentIndex

    initialFraction: 0.7
    minFraction: 0.4
    maxFraction: 0.92

    // The positions in the preview's list of the formats of a tab (0 video and audio, 1 video only,
    // 2 audio only).
    function positions(tab) {
        const out = []
        for (let i = 0; i < formats.length; ++i) {
            const f = formats[i]
            if ((tab === 0 && f.hasVideo && f.hasAudio) || (tab === 1 && f.hasVideo && !f.hasAudio)
                    || (tab === 2 && f.hasAudio && !f.hasVideo))
                out.push(i)
        }
        return out
    }

    function pick(position) {
        sheet.close()
        Provider.startDownloadWithFormatAt(position, sheet.url)
    }

    Column {
        width: parent.width
        visible: !!sheet.info
        spacing: 10

        RowLayout {
            width: parent.width
            spacing: 8
            Icon { name: "layers"; size: 20; color: AppTheme.primary }
            Label {
                Layout.fillWidth: true
                text: S.allFormats
                font.pixelSize: 16
                font.weight: Font.Bold
                color: AppTheme.textPrimary
            }
            Label {
                objectName: "formatCount"
                text: S.formatsCount(sheet.formats.length)
                font.pixelSize: 12
                color: AppTheme.textSecondary
            }
        }

        TabBar {
            id: tabs
            objectName: "formatTabs"
            width: parent.width
            background: Rectangle { color: AppTheme.surface; radius: 10 }
            Repeater {
                model: [S.tabVideoAudio, S.tabVideoOnly, S.tabAudioOnly]
                TabButton {
                    id: tabButton
                    required property string modelData
                    required property int index
                    objectName: "tab" + index
                    text: modelData
                    FocusMark { gap: -1; controlRadius: 10 }
                    background: Rectangle {
                        radius: 10
                        visible: tabButton.checked
                        gradient: BrandGradient {}
                    }
                    contentItem: Label {
                        text: tabButton.text
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        font.pixelSize: 13
                        font.weight: tabButton.checked ? Font.DemiBold : Font.Normal
                        color: tabButton.checked ? "white" : AppTheme.textSecondary
                    }
                }
            }
        }

        // The three pages; only the chosen one shows.
            Repeater {
                model: 3
                Column {
                    id: page
                    required property int index
                    readonly property var rows: sheet.positions(index)
                    // The width of the page's widest quality label, at least 68.
                    property real labelColumn: 68
                    objectName: "page" + index
                    visible: tabs.currentIndex === index
                    width: parent.width
                    Label {
                        objectName: "empty"
                        visible: page.rows.length === 0
                        width: parent.width
                        topPadding: 40
                        bottomPadding: 40
                        horizontalAlignment: Text.AlignHCenter
                        text: S.noFormatsInCategory
                        font.pixelSize: 13
                        color: AppTheme.textHint
                    }
                    Repeater {
                        model: page.rows
                        ItemDelegate {
                            id: row
                            required property int modelData
                            required property int index
                            readonly property var format: sheet.formats[modelData]
                            objectName: "formatRow"
                            width: page.width
                            height: 48
                            padding: 0
                            focusPolicy: Qt.StrongFocus
                            // Read as the row shows it: quality, container, codecs and size.
                            Accessible.name: row.format ? [row.format.qualityLabel, row.format.ext.toUpperCase(), row.format.codecLabel,
                                                           row.format.sizeLabel].filter(function(t) { return !!t }).join(", ") : ""
                            FocusMark { gap: -1 }
                            leftPadding: 4
                            rightPadding: 4
                            onClicked: sheet.pick(modelData)
                            Divider {
                                visible: row.index > 0
                                width: parent.width
                                anchors.top: parent.top
                            }
                            contentItem: RowLayout {
                                spacing: 10
                                // A column of 68 for the heights; the longer labels of audio rows
                                // (bit rate and track name) widen their page's column, up to half a row.
                                PlainLabel {
                                    objectName: "qualityLabel"
                                    Layout.minimumWidth: 68
                                    Layout.preferredWidth: Math.max(68, Math.min(page.labelColumn, row.width / 2))
                                    function widen() { if (implicitWidth > page.labelColumn) page.labelColumn = implicitWidth }
                                    onImplicitWidthChanged: widen()
                                    Component.onCompleted: widen()
                                    text: row.format ? row.format.qualityLabel : ""
                                    elide: Text.ElideRight
                                    font.pixelSize: 13
                                    font.weight: Font.DemiBold
                                }
                                Rectangle {
                                    visible: extLabel.text !== ""
                                    implicitWidth: extLabel.implicitWidth + 10
                                    implicitHeight: 20
                                    radius: 4
                                    color: "transparent"
                                    border.width: 1
                                    border.color: AppTheme.border
                                    PlainLabel {
                                        id: extLabel
                                        anchors.centerIn: parent
                                        text: row.format ? row.format.ext.toUpperCase() : ""
                                        font.pixelSize: 10
                                        color: AppTheme.textSecondary
                                    }
                                }
                                PlainLabel {
                                    Layout.fillWidth: true
                                    text: row.format ? row.format.codecLabel : ""
                                    elide: Text.ElideRight
                                    font.pixelSize: 12
                                    color: AppTheme.textSecondary
                                }
                                PlainLabel {
                                    text: row.format ? row.format.sizeLabel : ""
                                    font.pixelSize: 12
                                    color: AppTheme.textSecondary
                                }
                                Icon { name: "download"; size: 18; color: AppTheme.primary }
                            }
                        }
                    }
                }
            }
    }
}
