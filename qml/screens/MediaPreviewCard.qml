import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Zorbel

// The preview card of the last fetched link (Provider.videoInfo): the file tile or the thumbnail,
// the title and its detail chips, the name the file will get (renamable), and the ways to download
// it: a plain file at once; a YouTube video by quality chip; another site's video by format chip;
// any media link through the format sheet or at a scheduled time. Without a preview it takes no
// space. Every action is a call of the provider.
Item {
    id: card
    objectName: "previewCard"

    // The trimmed text of the URL box when the card was placed.
    property string url
    // The user's own name for the file, "" while none was given.
    property string customName

    readonly property var info: Provider.videoInfo
    readonly property bool shown: !!info
    readonly property string effectiveName: customName !== "" ? customName : (info ? info.title : "")
    readonly property string firstExt: info && info.formats.length > 0 ? info.formats[0].ext : ""
    // The format sheet while it is open.
    property var formatPicker: null
    readonly property alias renameDialog: renameDialog
    readonly property alias datePicker: datePicker
    readonly property alias timePicker: timePicker
    readonly property alias actions: actionsLoader

    signal formatPickerShown(var sheet)

    visible: shown
    implicitHeight: shown ? frame.implicitHeight : 0

    Component.onDestruction: if (formatPicker) formatPicker.destroy()

    // Enter on the preview: the download of the chosen format (a plain file: at once).
    function downloadChosen() {
        if (!card.shown) return
        if (card.info.isDirect) Provider.startDownload(card.url, card.customName)
        else if (actionsLoader.item) actionsLoader.item.download()
    }
    Keys.onReturnPressed: function(event) { event.accepted = true; card.downloadChosen() }
    Keys.onEnterPressed: function(event) { event.accepted = true; card.downloadChosen() }

    function showFormats() {
        formatPicker = formatSheet.createObject(Overlay.overlay, { url: card.url })
        formatPicker.open()
        card.formatPickerShown(formatPicker)
    }
    function rename() {
        renameDialog.openWith(card.effectiveName)
    }
    function applyRename(text) {
        const name = (text || "").trim()
        if (name !== "") card.customName = name
    }

    // The schedule: a day, then a time, from the present time when the pickers open.
    property var _window
    function schedule() {
        _window = Provider.scheduleWindow()
        datePicker.firstDate = _window.firstDate
        datePicker.lastDate = _window.lastDate
        datePicker.openAt(_window.initialDate)
    }

    Component {
        id: formatSheet
        FormatPicker { onClosed: { if (card.formatPicker === this) card.formatPicker = null; destroy() } }
    }

    // The entry: a short slide down from above its place while it fades in.
    opacity: 0
    transform: Translate { id: slide; y: 0 }
    // A card shown again starts without the custom name of the preview before.
    onShownChanged: {
        if (shown) entry.restart()
        else customName = ""
    }
    Component.onCompleted: if (shown) entry.restart()
    ParallelAnimation {
        id: entry
        NumberAnimation { target: slide; property: "y"; from: -0.06 * card.height; to: 0; duration: 280; easing.type: Easing.OutCubic }
        NumberAnimation { target: card; property: "opacity"; from: 0; to: 1; duration: 280; easing.type: Easing.OutQuad }
    }

    component MetaChip: Rectangle {
        id: chip
        property string iconName
        property string text
        property bool highlighted: false
        visible: text !== ""
        implicitHeight: 22
        implicitWidth: Math.min(240, chipRow.implicitWidth + 14)
        radius: 11
        color: highlighted ? Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.1) : AppTheme.surface
        border.width: 1
        border.color: highlighted ? AppTheme.primary : AppTheme.border
        Row {
            id: chipRow
            x: 7
            width: chip.width - 14
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Icon {
                id: chipIcon
                name: chip.iconName
                size: 12
                color: chip.highlighted ? AppTheme.primary : AppTheme.textHint
                anchors.verticalCenter: parent.verticalCenter
            }
            PlainLabel {
                width: Math.min(implicitWidth, 240 - 14 - chipIcon.width - 4)
                text: chip.text
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 11
                font.weight: chip.highlighted ? Font.DemiBold : Font.Normal
                color: chip.highlighted ? AppTheme.accent : AppTheme.textSecondary
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    component ChoiceChip: Chip {
        id: choice
        property bool selected
        // Told to a screen reader as checked while chosen; the provider's state decides, a press
        // only asks for it.
        checkable: true
        checked: selected
        onToggled: checked = Qt.binding(function() { return choice.selected })
        // Space chooses; Enter chooses and downloads, as Enter anywhere on the preview does.
        property bool ownEnterKey: true
        Keys.onReturnPressed: function(event) { event.accepted = true; choice.clicked(); card.downloadChosen() }
        Keys.onEnterPressed: function(event) { event.accepted = true; choice.clicked(); card.downloadChosen() }
        // Drawn as chosen by the provider's state, not by its own toggling.
        background: Rectangle {
            radius: height / 2
            color: choice.selected ? AppTheme.primary : AppTheme.surface
            border.width: choice.selected ? 0 : 1
            border.color: AppTheme.border
        }
        readonly property color _fg: selected ? "white" : AppTheme.textSecondary
        contentItem: Item {
            implicitWidth: choiceRow.implicitWidth
            implicitHeight: choiceRow.implicitHeight
            Row {
                id: choiceRow
                anchors.centerIn: parent
                spacing: 6
                Icon { name: choice.iconName; size: 14; color: choice._fg; anchors.verticalCenter: parent.verticalCenter }
                PlainLabel {
                    text: choice.text
                    font.pixelSize: 12
                    font.weight: choice.selected ? Font.DemiBold : Font.Normal
                    color: choice._fg
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }

    Card {
        id: frame
        width: parent.width
        implicitHeight: content.implicitHeight + 24
        height: implicitHeight
        border.width: 1
        border.color: AppTheme.border

        ColumnLayout {
            id: content
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 10

            // Header: the tile or thumbnail, the details, the close button.
            RowLayout {
                Layout.fillWidth: true
                spacing: 12

                // A plain file: a tile with an icon by extension and the extension.
                Rectangle {
                    objectName: "fileTile"
                    visible: card.info ? card.info.isDirect : false
                    Layout.preferredWidth: 68
                    Layout.preferredHeight: 68
                    Layout.alignment: Qt.AlignTop
                    radius: 10
                    color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.12)
                    border.width: 1
                    border.color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.35)
                    Column {
                        anchors.centerIn: parent
                        spacing: 2
                        Icon {
                            objectName: "fileIcon"
                            anchors.horizontalCenter: parent.horizontalCenter
                            size: 28
                            color: AppTheme.primary
                            name: ({ pdf: "picture_as_pdf", zip: "folder_zip", rar: "folder_zip", "7z": "folder_zip",
                                     apk: "android", mp4: "movie", mkv: "movie", mp3: "music_note",
                                     docx: "article", xlsx: "table_chart" })[card.firstExt] || "insert_drive_file"
                        }
                        PlainLabel {
                            anchors.horizontalCenter: parent.horizontalCenter
                            visible: text !== ""
                            text: card.firstExt.toUpperCase()
                            font.pixelSize: 10
                            font.weight: Font.Bold
                            color: AppTheme.primary
                        }
                    }
                }

                // A media link: the thumbnail, or its placeholder.
                Item {
                    objectName: "thumbnail"
                    visible: card.info ? !card.info.isDirect : false
                    Layout.preferredWidth: 110
                    Layout.preferredHeight: 68
                    Layout.alignment: Qt.AlignTop
                    Rectangle {
                        id: thumbFrame
                        anchors.fill: parent
                        radius: 8
                        // Rounded corners for the picture too (a shader: not on the software renderer).
                        layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
                        layer.effect: OpacityMask {
                            maskSource: Rectangle { width: thumbFrame.width; height: thumbFrame.height; radius: 8 }
                        }
                        gradient: Gradient {
                            orientation: Gradient.Horizontal
                            GradientStop { position: 0; color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.25) }
                            GradientStop { position: 1; color: Qt.rgba(AppTheme.accent.r, AppTheme.accent.g, AppTheme.accent.b, 0.12) }
                        }
                        Icon {
                            objectName: "thumbnailPlaceholder"
                            anchors.centerIn: parent
                            visible: thumb.status !== Image.Ready
                            name: "play_circle_outline"
                            size: 30
                            color: AppTheme.primary
                        }
                        Image {
                            id: thumb
                            objectName: "thumbnailImage"
                            anchors.fill: parent
                            asynchronous: true
                            fillMode: Image.PreserveAspectCrop
                            source: card.info && card.info.thumbnail ? card.info.thumbnail : ""
                            visible: status === Image.Ready
                        }
                        Rectangle {
                            visible: thumb.visible
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.bottom: parent.bottom
                            height: 20
                            gradient: Gradient {
                                GradientStop { position: 0; color: "transparent" }
                                GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.6) }
                            }
                        }
                    }
                }

                // The details.
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    spacing: 6
                    PlainLabel {
                        objectName: "title"
                        // Starts at the reading side of the language in use, whatever the text's own direction.
                        horizontalAlignment: Text.AlignLeft
                        Layout.fillWidth: true
                        text: card.info ? card.info.title : ""
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                    }
                    Flow {
                        objectName: "metaChips"
                        Layout.fillWidth: true
                        spacing: 6
                        MetaChip {
                            objectName: "durationChip"
                            iconName: "schedule"
                            text: card.info ? card.info.durationFormatted : ""
                        }
                        MetaChip {
                            objectName: "uploaderChip"
                            iconName: "person"
                            text: card.info && card.info.uploader ? card.info.uploader : ""
                        }
                        MetaChip {
                            objectName: "viewsChip"
                            iconName: "visibility"
                            text: card.info && card.info.viewCount && !card.info.isDirect ? card.info.viewCount : ""
                        }
                        MetaChip {
                            objectName: "formatsChip"
                            iconName: "layers"
                            highlighted: true
                            text: card.info && !card.info.isDirect && card.info.formats.length > 0
                                  ? S.formatsCount(card.info.formats.length) : ""
                        }
                        MetaChip {
                            objectName: "sizeChip"
                            iconName: "data_usage"
                            text: card.info && card.info.isDirect && card.info.formats.length > 0
                                  && card.info.formats[0].filesize !== undefined && card.info.viewCount
                                  ? card.info.viewCount : ""
                        }
                    }
                }

                FlatToolButton {
                    objectName: "closePreview"
                    Layout.alignment: Qt.AlignTop
                    contentItem: Icon { name: "close"; size: 18; color: AppTheme.textHint }
                    Accessible.name: S.close
                    onClicked: Provider.clearPreview()
                }
            }

            Divider { Layout.fillWidth: true }

            // The name the file gets.
            ItemDelegate {
                id: renameRow
                objectName: "renameRow"
                Layout.fillWidth: true
                implicitHeight: 34
                padding: 0
                Accessible.name: S.renameFile
                Accessible.description: card.effectiveName
                focusPolicy: Qt.StrongFocus
                onClicked: card.rename()
                FocusMark { gap: 0 }
                contentItem: RowLayout {
                    spacing: 8
                    Icon { name: "drive_file_rename_outline"; size: 16; color: AppTheme.textHint }
                    PlainLabel {
                        objectName: "effectiveName"
                        Layout.fillWidth: true
                        // A file name reads left to right in every language.
                        LayoutMirroring.enabled: false
                        horizontalAlignment: Text.AlignLeft
                        text: card.effectiveName
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 12
                        color: AppTheme.textSecondary
                    }
                    Label { text: S.renameFile; font.pixelSize: 12; color: AppTheme.primary }
                }
            }

            // The actions, made anew for each preview.
            Loader {
                id: actionsLoader
                Layout.fillWidth: true
                active: card.shown
                sourceComponent: card.info && card.info.isDirect ? directActions : videoActions
            }
        }
    }

    Component {
        id: directActions
        GradientButton {
            objectName: "directDownload"
            height: 44
            text: S.directDownload
            action: function() { Provider.startDownload(card.url, card.customName) }
            IconText {
                anchors.centerIn: parent
                iconName: "download"
                iconSize: 20
                text: S.directDownload
            }
        }
    }

    Component {
        id: videoActions
        ColumnLayout {
            id: actions
            spacing: 10
            // The chosen format's position in the preview's list, or -1; chosen once, when made.
            property int selectedFormat: -1
            readonly property var formatChips: card.info && !card.info.isYouTube && card.info.formats.length > 1
                                               ? card.info.formats : []
            Component.onCompleted: selectedFormat = Provider.preselectedFormat()
            function download() {
                if (actions.selectedFormat >= 0)
                    Provider.startDownloadWithFormatAt(actions.selectedFormat, card.url, card.customName)
                else
                    Provider.startDownload(card.url, card.customName)
            }

            RowLayout {
                spacing: 6
                Icon { name: "check_circle_outline"; size: 15; color: AppTheme.success }
                Label {
                    Layout.fillWidth: true
                    text: S.verifyVideoHint
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: AppTheme.textSecondary
                }
            }

            // YouTube: the quality presets the video can deliver.
            ListView {
                objectName: "qualityChips"
                visible: card.info ? card.info.isYouTube : false
                Layout.fillWidth: true
                Layout.preferredHeight: visible ? 32 : 0
                orientation: ListView.Horizontal
                spacing: 6
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: visible ? Provider.qualityChips : []
                delegate: ChoiceChip {
                    required property var modelData
                    objectName: "quality_" + modelData.id
                    text: modelData.label
                    iconName: modelData.isAudioOnly ? "music_note" : "hd"
                    selected: modelData.selected
                    onClicked: modelData.isAudioOnly ? Provider.setAudioOnly() : Provider.setQualityHeight(modelData.height)
                }
            }

            // Another site with several formats: one chip per format.
            ListView {
                objectName: "formatChips"
                visible: actions.formatChips.length > 0
                Layout.fillWidth: true
                Layout.preferredHeight: visible ? 32 : 0
                orientation: ListView.Horizontal
                spacing: 6
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: actions.formatChips
                delegate: ChoiceChip {
                    required property var modelData
                    required property int index
                    objectName: "format" + index
                    text: modelData.qualityLabel
                    iconName: modelData.hasAudio && !modelData.hasVideo ? "music_note" : "hd"
                    selected: actions.selectedFormat === index
                    onClicked: actions.selectedFormat = index
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                GradientButton {
                    objectName: "download"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 44
                    text: S.download
                    action: function() { actions.download() }
                    IconText {
                        anchors.centerIn: parent
                        iconName: "download"
                        iconSize: 20
                        text: S.download
                    }
                }
                OutlinedButton {
                    objectName: "formats"
                    Layout.preferredHeight: 44
                    iconName: "list"
                    Accessible.name: S.allFormats
                    onClicked: card.showFormats()
                }
                OutlinedButton {
                    objectName: "schedule"
                    Layout.preferredHeight: 44
                    iconName: "schedule"
                    tint: AppTheme.accent
                    Accessible.name: S.scheduled
                    onClicked: card.schedule()
                }
            }
        }
    }

    // The rename dialog.
    Dialog {
        id: renameDialog
        objectName: "renameDialog"
        modal: true
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
        anchors.centerIn: Overlay.overlay
        width: 380
        topPadding: 20
        title: S.renameFile
        background: Rectangle { radius: 16; color: AppTheme.card }
        header: Label {
            text: renameDialog.title
            textFormat: Text.PlainText
            padding: 20
            bottomPadding: 4
            font.pixelSize: 17
            font.weight: Font.DemiBold
            color: AppTheme.textPrimary
        }
        function openWith(name) {
            nameField.text = name
            open()
            nameField.forceActiveFocus()
        }
        onAccepted: card.applyRename(nameField.text)
        contentItem: InputField {
            id: nameField
            objectName: "nameField"
            Accessible.name: S.fileName
            LayoutMirroring.enabled: false
            horizontalAlignment: TextInput.AlignLeft
            LayoutMirroring.childrenInherit: true
            selectByMouse: true
            onAccepted: renameDialog.accept()
            // The field's label, above its frame.
            Label {
                text: S.fileName
                font.pixelSize: 11
                color: nameField.activeFocus ? AppTheme.primary : AppTheme.textSecondary
                x: 12
                y: -height / 2
                leftPadding: 4
                rightPadding: 4
                background: Rectangle { color: renameDialog.background ? renameDialog.background.color : AppTheme.card }
            }
        }
        // Cancel, then Save, at the end of the line: Tab goes the way the line reads.
        footer: Item {
            implicitHeight: 56
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 4
                Item { Layout.fillWidth: true }
                DialogButton {
                    objectName: "cancel"
                    flat: true
                    text: S.cancel
                    onClicked: renameDialog.reject()
                }
                DialogButton {
                    objectName: "save"
                    flat: true
                    text: S.save
                    onClicked: renameDialog.accept()
                }
            }
        }
    }

    DatePickerDialog {
        id: datePicker
        helpText: S.chooseDownloadDate
        firstDate: ({ year: 2000, month: 1, day: 1 })
        lastDate: ({ year: 2000, month: 1, day: 1 })
        onPicked: function(date) {
            card._day = date
            timePicker.openAt(card._window.initialHour, card._window.initialMinute)
        }
    }
    property var _day
    TimePickerDialog {
        id: timePicker
        helpText: S.chooseDownloadTime
        onPicked: function(hour, minute) {
            Provider.startScheduled(card.url, card.customName, card._day.year, card._day.month, card._day.day,
                                    hour, minute, card._window.nowMs)
        }
    }
}
