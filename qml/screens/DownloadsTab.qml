import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// The Downloads tab: the URL row, the filter chips (while there is a task) and the tasks that pass
// the chosen filter, or the empty or no-match view. The tab keeps nothing of its own: the URL box's
// text, the filter and the list's scroll position are the home screen's, which reaches them through
// urlBox, filter with filterAction, and list.
Item {
    id: tab

    // The current filter; filterAction(f) is called with a chip's filter (by default the tab takes it).
    property int filter: DLFilter.All
    property var filterAction: function(f) { tab.filter = f }
    // The home screen's fetch; runs on Enter and on the Fetch button.
    property var fetchAction: function() {}
    // The row of one task, given the model's roles.
    property Component taskDelegate: placeholderRow

    readonly property alias urlBox: urlBox
    readonly property alias urlRow: urlRow
    readonly property alias list: list
    readonly property alias filtered: filtered
    readonly property bool hasTasks: Provider.tasks.count > 0

    TaskFilterModel {
        id: filtered
        tasks: Provider.tasks
        filter: tab.filter
    }

    // The chips in the order of the filters.
    readonly property var chips: [
        { filter: DLFilter.All, label: S.filterAll, icon: "apps" },
        { filter: DLFilter.Downloading, label: S.downloading, icon: "download" },
        { filter: DLFilter.Queued, label: S.queued, icon: "hourglass_empty" },
        { filter: DLFilter.Incomplete, label: S.filterIncomplete, icon: "pause_circle_outline" },
        { filter: DLFilter.Completed, label: S.completed, icon: "check_circle_outline" },
        { filter: DLFilter.Failed, label: S.filterFailed, icon: "error_outline" },
        { filter: DLFilter.Video, label: S.filterVideo, icon: "movie" },
        { filter: DLFilter.Audio, label: S.filterAudio, icon: "music_note" },
        { filter: DLFilter.Apps, label: S.filterApps, icon: "android" },
        { filter: DLFilter.Documents, label: S.filterDocuments, icon: "description" },
        { filter: DLFilter.Archives, label: S.filterArchives, icon: "folder_zip" },
    ]

    // One filter of the row is on: a radio button to a screen reader, with its state; drawn as a chip.
    component FilterChip: RadioButton {
        id: chip
        property string iconName
        property bool selected
        implicitHeight: 30
        implicitWidth: chipRow.implicitWidth + 24
        padding: 0
        spacing: 0
        indicator: null
        autoExclusive: false
        checked: selected
        onToggled: checked = Qt.binding(function() { return chip.selected })
        Accessible.name: text
        FocusMark { controlRadius: chip.height / 2 }
        background: Rectangle {
            radius: height / 2
            color: chip.selected ? Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.15) : AppTheme.card
            border.width: 1
            border.color: chip.selected ? AppTheme.primary : AppTheme.border
        }
        contentItem: Item {
            Row {
                id: chipRow
                anchors.centerIn: parent
                spacing: 6
                Icon {
                    name: chip.iconName
                    size: 14
                    color: chip.selected ? AppTheme.primary : AppTheme.textHint
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label {
                    text: chip.text
                    font.pixelSize: 12
                    font.weight: chip.selected ? Font.Bold : Font.Normal
                    color: chip.selected ? AppTheme.primary : AppTheme.textSecondary
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        // The URL row.
        RowLayout {
            id: urlRow
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 8
            spacing: 8

            TextField {
                id: urlBox
                objectName: "urlBox"
                Accessible.name: S.urlBoxName
                Accessible.description: S.pasteHint
                Layout.fillWidth: true
                Layout.preferredHeight: 38
                // A link reads left to right in every language.
                LayoutMirroring.enabled: false
                LayoutMirroring.childrenInherit: true
                horizontalAlignment: TextInput.AlignLeft
                leftPadding: 34
                rightPadding: clearButton.visible ? 34 : 12
                topPadding: 0
                bottomPadding: 0
                verticalAlignment: TextInput.AlignVCenter
                font.pixelSize: 13
                color: AppTheme.textPrimary
                placeholderText: S.pasteHint
                placeholderTextColor: AppTheme.textHint
                selectByMouse: true
                background: Rectangle {
                    radius: 10
                    color: AppTheme.card
                    border.width: 1
                    border.color: urlBox.activeFocus ? AppTheme.primary : AppTheme.border
                }
                onAccepted: tab.fetchAction()

                Icon {
                    name: "link"
                    size: 18
                    color: AppTheme.textHint
                    anchors.left: parent.left
                    anchors.leftMargin: 10
                    anchors.verticalCenter: parent.verticalCenter
                }
                FlatToolButton {
                    id: clearButton
                    objectName: "clearUrl"
                    Accessible.name: S.clearText
                    visible: urlBox.text.length > 0
                    width: 30
                    height: 30
                    padding: 0
                    anchors.right: parent.right
                    anchors.rightMargin: 2
                    anchors.verticalCenter: parent.verticalCenter
                    contentItem: Icon { name: "close"; size: 16; color: AppTheme.textHint }
                    onClicked: {
                        urlBox.clear()
                        Provider.clearPreview()
                    }
                }
            }

            GradientButton {
                objectName: "fetchButton"
                Layout.preferredHeight: 38
                text: S.fetch
                action: function() { tab.fetchAction() }
                IconText {
                    anchors.centerIn: parent
                    iconName: "search"
                    iconSize: 18
                    text: S.fetch
                }
            }
        }

        FocusInView { flickable: filterBar }
        // The filter chips, only while there is a task.
        ListView {
            id: filterBar
            objectName: "filterBar"
            visible: tab.hasTasks
            Layout.fillWidth: true
            Layout.preferredHeight: 38
            leftMargin: 12
            rightMargin: 12
            orientation: ListView.Horizontal
            spacing: 6
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: tab.chips
            // A mouse wheel turns the row of chips (a horizontal list takes only horizontal wheels).
            WheelHandler {
                objectName: "chipWheel"
                target: null
                onWheel: function(event) {
                    const bar = filterBar
                    // Turning it down goes on to the later chips, which lie to the left in Arabic.
                    let delta = event.angleDelta.x !== 0 ? event.angleDelta.x : event.angleDelta.y
                    if (bar.effectiveLayoutDirection === Qt.RightToLeft) delta = -delta
                    const first = bar.originX - bar.leftMargin
                    const last = Math.max(first, bar.originX + bar.contentWidth + bar.rightMargin - bar.width)
                    bar.contentX = Math.max(first, Math.min(last, bar.contentX - delta))
                }
            }
            delegate: FilterChip {
                required property var modelData
                objectName: "chip" + modelData.filter
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                text: modelData.label
                iconName: modelData.icon
                selected: tab.filter === modelData.filter
                onClicked: if (!selected) tab.filterAction(modelData.filter)
            }
        }

        // The body.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            DownloadsEmptyState {
                anchors.fill: parent
                visible: !tab.hasTasks
            }
            NoMatchState {
                anchors.fill: parent
                visible: tab.hasTasks && filtered.count === 0
            }
            FocusInView { flickable: list }
            ListView {
                id: list
                objectName: "downloadsList"
                anchors.fill: parent
                visible: filtered.count > 0
                model: filtered
                clip: true
                spacing: 6
                topMargin: 2
                bottomMargin: 8
                cacheBuffer: 400
                delegate: tab.taskDelegate
                ScrollBar.vertical: ScrollBar {}
            }
        }
    }

    // Until the full download row is placed: a card with the task's title and status.
    Component {
        id: placeholderRow
        Card {
            id: placeholderCard
            required property string title
            required property string status
            objectName: "taskRow"
            x: 12
            width: ListView.view ? ListView.view.width - 24 : 0
            height: 56
            color: AppTheme.card
            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 10
                spacing: 2
                PlainLabel {
                    Layout.fillWidth: true
                    text: placeholderCard.title
                    elide: Text.ElideRight
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
                Label {
                    text: S[placeholderCard.status] || placeholderCard.status
                    font.pixelSize: 11
                    color: AppTheme.textSecondary
                }
            }
        }
    }
}
