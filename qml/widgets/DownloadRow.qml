import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Zorbel

// One row of the Downloads list, a delegate of Provider.tasks: thumbnail, title line with the
// priority chip and the status badge, detail line, progress block, error line and the button
// strip of the task's state. A tap opens a finished file, a right click opens the row menu at the
// pointer, a long press at the card's bottom-left corner. The row keeps no state: it shows the
// task's roles as the provider last notified them, and every action goes to the provider by id.
Item {
    id: row

    required property var model
    required property int index

    readonly property var task: model
    readonly property string taskId: model.id
    readonly property var info: model.info || ({})
    // The name of the file the row saves (its title while there is none): the row's own name for
    // a screen reader and in its dialogs.
    readonly property string shownName: model.shownName || ""
    readonly property bool transferring: RowStates.isTransferring(task)
    readonly property bool held: RowStates.isHeld(task)
    readonly property bool finished: RowStates.isFinished(task)
    readonly property bool hasFile: RowStates.hasFile(task)
    readonly property bool showsProgress: RowStates.isUnderway(task) || task.isPaused
    readonly property var chunks: Array.isArray(task.chunkProgress) ? task.chunkProgress : null
    readonly property color borderColor: RowStates.taskBorder(task.status)
    // What a screen reader says after a row button's own name: the file, its state and, while it
    // is under way, its figure; said anew as they change.
    readonly property string readout: shownName + ", " + statusLabel() + (showsProgress ? " " + RowTexts.percent(task.progress) : "")

    // The popups this row opened (menu, dialogs, sheet); they go with the row.
    property var _popups: []

    implicitHeight: card.implicitHeight
    implicitWidth: 600

    function statusLabel() { return RowStates.taskStatusLabel(task.status, task.isPaused) }

    function _keep(popup) {
        // Assigned anew each time: a list property hands out copies.
        _popups = _popups.concat([popup])
        popup.Component.destruction.connect(function() {
            row._popups = row._popups.filter(function(p) { return p !== popup })
        })
        return popup
    }
    Component.onDestruction: {
        for (const p of _popups.slice()) p.destroy()
    }

    // The row menu at a point of the window, or without one at the opener's bottom-left corner.
    // Returns the menu (for tests), or null when nothing could open.
    function showContextMenu(opener, at) {
        const overlay = Overlay.overlay
        if (!overlay || !opener || opener.width <= 0) return null
        const point = at !== undefined ? overlay.mapFromItem(null, at.x, at.y) : opener.mapToItem(overlay, 0, opener.height)
        const menu = _keep(menuComponent.createObject(overlay, { entries: RowStates.taskMenu(task) }))
        menu.popup(point.x, point.y)
        return menu
    }

    function act(id) {
        const path = task.filePath
        switch (id) {
        case "open_file": openFile(path); break
        case "open_with":
            if (typeof path === "string" && !gone(path)) ShellService.openWith(path, row, function(ok) { if (!ok) row.openFile(path) })
            break
        case "open_location": openLocation(); break
        case "rename": renameFile(); break
        case "copy_url": Clipboard.copy(task.url, row, function() { Notices.show(S.urlCopied) }); break
        case "pause": Provider.pauseTask(taskId); break
        case "resume": Provider.resumeTask(taskId); break
        case "retry": Provider.retryTask(taskId); break
        case "cancel": Provider.cancelTask(taskId); break
        case "remove": Provider.removeTask(taskId); break
        case "delete_file": confirmDeleteFile(); break
        case "priority_up": Provider.increasePriority(taskId); break
        case "priority_down": Provider.decreasePriority(taskId); break
        case "properties": showProperties(); break
        }
    }

    function openLocation() {
        const path = task.filePath
        if (typeof path !== "string" || gone(path)) return
        ShellService.openFolder(path, row, function(ok) { if (!ok) row.copyFolderOf(path) })
    }

    // A finished file that was moved or deleted since: said so with the path it had, rather than
    // handed to the desktop, which would open its folder or nothing without a word.
    function gone(path) {
        if (ShellService.isThere(path)) return false
        Notices.show(S.fileGone + "\n" + (S.isRtl ? RowTexts.leftToRight(path) : path), Notices.pathMs)
        return true
    }

    // The finished file with its handler. When the desktop opens nothing for it (no handler, a
    // failing one, not even its folder), its folder's path is copied, and the note says that no
    // application opens the file.
    function openFile(path) {
        if (typeof path !== "string" || gone(path)) return
        ShellService.openDownloadedFile(path, row, function(ok) { if (!ok) row.copyFolderOf(path, S.noAppForFile) })
    }

    function copyFolderOf(path, note) {
        const folder = RowTexts.folderPartOf(path)
        const said = note || S.locationCopied
        Clipboard.copy(folder, row, function() { Notices.show(said + "\n" + (S.isRtl ? RowTexts.leftToRight(folder) : folder), Notices.pathMs) })
    }

    function renameFile() {
        const name = typeof task.customName === "string" ? task.customName : info.title
        const dialog = _keep(renameComponent.createObject(Overlay.overlay, { initialName: name }))
        dialog.answered.connect(function(answer) {
            Provider.renameCompletedFile(row.taskId, answer, row, function(ok) {
                Notices.show(ok ? S.renamed : S.renameFailed)
            })
        })
        dialog.open()
        return dialog
    }

    function confirmDeleteFile() {
        const dialog = _keep(deleteComponent.createObject(Overlay.overlay, { fileName: row.shownName }))
        dialog.answered.connect(function(yes) {
            if (!yes) return
            Provider.removeTask(row.taskId, true)
            Notices.show(S.fileDeleted)
        })
        dialog.open()
        return dialog
    }

    // The strip's trash button: it asks first, saying what becomes of the file (a finished file
    // stays; what an unfinished download had received goes).
    function confirmRemove() {
        const partial = row.task.status !== "completed"
        const dialog = _keep(deleteComponent.createObject(Overlay.overlay, {
            objectName: "removeDialog", title: S.removeFromListTitle,
            body: partial ? S.removeFromListPartialBody : S.removeFromListBody,
            confirmText: S.remove, confirmColor: AppTheme.primary, fileName: row.shownName }))
        dialog.answered.connect(function(yes) { if (yes) Provider.removeTask(row.taskId) })
        dialog.open()
        return dialog
    }

    function showProperties() {
        const sheet = _keep(propertiesComponent.createObject(Overlay.overlay, { taskId: row.taskId }))
        sheet.statusText = Qt.binding(function() { return RowStates.taskStatusLabel(sheet.task.status, sheet.task.isPaused) })
        sheet.open()
        return sheet
    }

    Component { id: menuComponent; RowMenu { onChosen: function(id) { row.act(id) } } }
    Component {
        id: renameComponent
        RenameDialog { onClosed: Qt.callLater(destroy) }
    }
    Component {
        id: deleteComponent
        DeleteFileDialog { onClosed: Qt.callLater(destroy) }
    }
    Component { id: propertiesComponent; TaskPropertiesSheet {} }

    // Effects are shaders: the software renderer gets the flat forms instead.
    readonly property bool _effects: GraphicsInfo.api !== GraphicsInfo.Software

    // A soft shadow under a running task's card: the brand colour at 6 %, blurred 12, 2 down. It
    // is drawn from the card's outline alone, so progress does not redraw it.
    // Made only while the task runs: a list of finished tasks creates no shadow at all.
    Loader {
        objectName: "shadowLoader"
        active: row.transferring
        x: card.x
        y: card.y
        sourceComponent: row._effects ? glowShadow : flatShadow
    }
    Component {
        id: glowShadow
        RectangularGlow {
            objectName: "runningShadow"
            y: 2
            width: card.width
            height: card.height
            glowRadius: 12
            spread: 0
            cornerRadius: card.radius + glowRadius
            color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.06)
        }
    }
    Component {
        id: flatShadow
        Rectangle {
            objectName: "flatShadow"
            x: -2
            y: 2
            width: card.width + 4
            height: card.height + 2
            radius: 16
            color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.06)
        }
    }

    Rectangle {
        id: card
        objectName: "card"
        width: row.width
        implicitHeight: content.implicitHeight + 20
        radius: 14
        color: AppTheme.card
        border.width: 1
        border.color: Qt.rgba(row.borderColor.r, row.borderColor.g, row.borderColor.b, 0.4)

        TapHandler {
            acceptedButtons: Qt.LeftButton
            onTapped: if (row.hasFile) row.openFile(row.task.filePath)
            onLongPressed: row.showContextMenu(card)
        }
        TapHandler {
            acceptedButtons: Qt.RightButton
            onPressedChanged: if (pressed) row.showContextMenu(card, point.scenePosition)
        }

        RowLayout {
            id: content
            anchors.fill: parent
            anchors.margins: 10
            spacing: 10

            // ---- thumbnail ----
            Item {
                objectName: "thumb"
                Layout.alignment: Qt.AlignTop
                implicitWidth: row.info.isDirect ? 54 : 68
                implicitHeight: row.info.isDirect ? 40 : 42

                // A direct file's tile, or a media task's picture with its placeholder: only the
                // one the task shows is made.
                Loader {
                    objectName: "fileTile"
                    visible: row.info.isDirect === true
                    active: visible
                    anchors.fill: parent
                    sourceComponent: Rectangle {
                        radius: 8
                        gradient: Gradient {
                            orientation: Gradient.Horizontal
                            GradientStop { position: 0; color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.2) }
                            GradientStop { position: 1; color: Qt.rgba(AppTheme.accent.r, AppTheme.accent.g, AppTheme.accent.b, 0.1) }
                        }
                        Icon { anchors.centerIn: parent; name: "insert_drive_file"; size: 20; color: AppTheme.primary }
                    }
                }
                Loader {
                    objectName: "mediaThumb"
                    active: row.info.isDirect !== true
                    anchors.fill: parent
                    sourceComponent: Item {
                        Image {
                            id: picture
                            objectName: "picture"
                            visible: !row.info.isDirect && status === Image.Ready
                            anchors.fill: parent
                            source: !row.info.isDirect && typeof row.task.thumbnail === "string" ? row.task.thumbnail : ""
                            asynchronous: true
                            fillMode: Image.PreserveAspectCrop
                            sourceSize: Qt.size(136, 84)
                            // Corners of radius 8, as the placeholder's.
                            layer.enabled: row._effects && visible
                            layer.effect: OpacityMask {
                                maskSource: Rectangle { width: picture.width; height: picture.height; radius: 8 }
                            }
                        }
                        Rectangle {
                            objectName: "placeholder"
                            visible: !row.info.isDirect && picture.status !== Image.Ready
                            anchors.fill: parent
                            radius: 8
                            gradient: Gradient {
                                orientation: Gradient.Horizontal
                                GradientStop { position: 0; color: AppTheme.surface }
                                GradientStop { position: 1; color: AppTheme.card }
                            }
                            Icon { anchors.centerIn: parent; name: "play_arrow"; size: 22; color: AppTheme.textHint }
                        }
                    }
                }
            }

            // ---- text column ----
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 5

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    PlainLabel {
                        objectName: "title"
                        Layout.fillWidth: true
                        text: row.shownName
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        horizontalAlignment: Text.AlignLeft
                    }
                    Loader {
                        objectName: "priorityChip"
                        visible: row.task.status === "queued" && row.task.priority !== 5
                        active: visible
                        sourceComponent: Rectangle {
                            implicitWidth: priorityText.implicitWidth + 10
                            implicitHeight: 18
                            radius: 6
                            color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.12)
                            Label {
                                id: priorityText
                                objectName: "priorityText"
                                anchors.centerIn: parent
                                text: "P" + row.task.priority
                                textFormat: Text.PlainText
                                font.pixelSize: 10
                                font.bold: true
                                color: AppTheme.primary
                            }
                        }
                    }
                    StatusBadge {
                        readonly property var props: RowStates.taskBadge(row.task.status, row.task.isPaused)
                        tint: props.tint
                        iconName: props.icon
                        text: props.text
                    }
                }

                // ---- detail line ----
                Row {
                    Layout.fillWidth: true
                    spacing: 8
                    clip: true
                    Row {
                        spacing: 3
                        anchors.verticalCenter: parent.verticalCenter
                        Icon {
                            name: row.info.isDirect ? "insert_drive_file" : row.task.isAudioOnly ? "music_note" : "videocam"
                            size: 13
                            color: AppTheme.textSecondary
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        PlainLabel {
                            objectName: "kindText"
                            text: row.info.isDirect ? S.directDownload : (row.task.qualityLabel || "")
                            font.pixelSize: 11
                            color: AppTheme.textSecondary
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    Rectangle {
                        objectName: "sizeChip"
                        visible: (row.task.totalSize || "") !== ""
                        anchors.verticalCenter: parent.verticalCenter
                        implicitWidth: sizeText.implicitWidth + 10
                        implicitHeight: 16
                        width: implicitWidth
                        height: implicitHeight
                        radius: 5
                        color: AppTheme.surface
                        PlainLabel {
                            id: sizeText
                            anchors.centerIn: parent
                            text: row.task.totalSize || ""
                            font.pixelSize: 10
                            color: AppTheme.textSecondary
                        }
                    }
                    Row {
                        objectName: "category"
                        visible: typeof row.task.category === "string"
                        spacing: 3
                        anchors.verticalCenter: parent.verticalCenter
                        readonly property string name: row.task.category || ""
                        Icon {
                            objectName: "categoryIcon"
                            name: parent.name === "Videos" ? "videocam" : parent.name === "Audio" ? "music_note"
                                : parent.name === "Documents" ? "description" : parent.name === "Apps" ? "apps" : "folder"
                            size: 13
                            color: AppTheme.accent
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        PlainLabel {
                            objectName: "categoryText"
                            // The folder keeps its English name on disk; its label is the language's.
                            text: RowStates.categoryLabel(parent.name)
                            font.pixelSize: 11
                            color: AppTheme.accent
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    Loader {
                        objectName: "inQueue"
                        visible: row.task.status === "queued"
                        active: visible
                        anchors.verticalCenter: parent.verticalCenter
                        sourceComponent: Row {
                            spacing: 3
                            Icon { name: "hourglass_empty"; size: 13; color: AppTheme.textHint; anchors.verticalCenter: parent.verticalCenter }
                            Label {
                                text: S.inQueue
                                textFormat: Text.PlainText
                                font.pixelSize: 11
                                color: AppTheme.textHint
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                    }
                    Loader {
                        objectName: "retries"
                        visible: row.task.retryCount > 0
                        active: visible
                        anchors.verticalCenter: parent.verticalCenter
                        sourceComponent: Row {
                            spacing: 3
                            Icon { name: "refresh"; size: 13; color: AppTheme.warning; anchors.verticalCenter: parent.verticalCenter }
                            Label {
                                objectName: "retriesText"
                                text: "×" + row.task.retryCount
                                textFormat: Text.PlainText
                                font.pixelSize: 11
                                color: AppTheme.warning
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                    }
                }

                // ---- progress block ----
                // Made only while it is shown (a finished task has none).
                Loader {
                    objectName: "progressBlock"
                    visible: row.showsProgress
                    active: visible
                    Layout.fillWidth: true
                    sourceComponent: ColumnLayout {
                        spacing: 4

                        GradientProgressBar {
                            objectName: "progressBar"
                            Layout.fillWidth: true
                            implicitHeight: 4
                            value: row.task.progress / 100
                            subject: row.shownName
                        }
                        ChunkBars {
                            visible: row.chunks !== null && row.chunks.length === 8
                            Layout.fillWidth: true
                            values: visible ? row.chunks : []
                        }
                        SpeedChart {
                            objectName: "speedChart"
                            visible: (row.task.speedHistory || []).length >= 2
                            Layout.fillWidth: true
                            Layout.preferredHeight: visible ? 36 : 0
                            samples: row.task.speedHistory || []
                        }
                        RowLayout {
                            objectName: "figures"
                            Layout.fillWidth: true
                            spacing: 4
                            Label {
                                objectName: "percentText"
                                text: RowTexts.percent(row.task.progress)
                                Accessible.name: S.progressName + " " + text
                                Accessible.description: row.shownName
                                textFormat: Text.PlainText
                                font.pixelSize: 11
                                font.weight: Font.DemiBold
                                color: AppTheme.primary
                            }
                            Item { implicitWidth: 4 }
                            Row {
                                objectName: "pausedFigure"
                                visible: row.task.isPaused
                                spacing: 3
                                Icon { name: "pause"; size: 12; color: AppTheme.warning; anchors.verticalCenter: parent.verticalCenter }
                                Label {
                                    text: S.paused
                                    textFormat: Text.PlainText
                                    font.pixelSize: 11
                                    color: AppTheme.warning
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                            }
                            Icon {
                                visible: speedText.visible
                                name: "speed"
                                size: 12
                                color: AppTheme.textSecondary
                            }
                            PlainLabel {
                                id: speedText
                                objectName: "speedText"
                                visible: !row.task.isPaused && (row.task.speed || "") !== ""
                                Layout.minimumWidth: 16
                                Layout.preferredWidth: implicitWidth
                                text: row.task.speed || ""
                                elide: Text.ElideRight
                                font.pixelSize: 11
                                color: AppTheme.textSecondary
                            }
                            Icon {
                                visible: etaText.visible
                                name: "timer"
                                size: 12
                                color: AppTheme.textSecondary
                            }
                            PlainLabel {
                                id: etaText
                                objectName: "etaText"
                                visible: !row.task.isPaused && (row.task.eta || "") !== ""
                                Layout.minimumWidth: 16
                                Layout.preferredWidth: implicitWidth
                                text: row.task.eta || ""
                                elide: Text.ElideRight
                                font.pixelSize: 11
                                color: AppTheme.textSecondary
                            }
                            Icon {
                                visible: chunkCount.visible
                                name: "call_split"
                                size: 12
                                color: AppTheme.textSecondary
                            }
                            Label {
                                id: chunkCount
                                objectName: "chunkCount"
                                visible: !row.task.isPaused && row.chunks !== null && row.chunks.length > 0
                                text: row.chunks ? String(row.chunks.length) : ""
                                textFormat: Text.PlainText
                                font.pixelSize: 11
                                color: AppTheme.textSecondary
                            }
                            Item { Layout.fillWidth: true }
                        }
                    }
                }

                GradientProgressBar {
                    objectName: "doneBar"
                    visible: row.task.status === "completed"
                    Layout.fillWidth: true
                    implicitHeight: 3
                    value: 1
                    subject: row.shownName
                }

                Loader {
                    objectName: "errorLine"
                    visible: row.task.status === "error" && typeof row.task.errorMessage === "string"
                    active: visible
                    Layout.fillWidth: true
                    // Its width is the column's, whatever the length of the message.
                    Layout.preferredWidth: 0
                    sourceComponent: RowLayout {
                        spacing: 4
                        Icon { name: "error_outline"; size: 13; color: AppTheme.error; Layout.alignment: Qt.AlignTop }
                        PlainLabel {
                            objectName: "errorText"
                            Layout.fillWidth: true
                            text: row.task.errorMessage || ""
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            font.pixelSize: 11
                            color: AppTheme.error
                            horizontalAlignment: Text.AlignLeft
                        }
                    }
                }
            }

            // ---- button strip ----
            // Only the buttons of the task's state are made (each in a slot of its name).
            Row {
                objectName: "actions"
                Layout.alignment: Qt.AlignVCenter
                spacing: 0
                Loader {
                    objectName: "open"
                    active: row.hasFile
                    visible: active
                    sourceComponent: ActionButton {
                        objectName: "open"
                        iconName: "open_in_new"; tint: AppTheme.primary; tip: S.openFile
                        subject: row.readout
                        onClicked: row.openFile(row.task.filePath)
                    }
                }
                Loader {
                    objectName: "pause"
                    active: row.transferring
                    visible: active
                    sourceComponent: ActionButton {
                        objectName: "pause"
                        iconName: "pause"; tint: AppTheme.warning; tip: S.pause
                        subject: row.readout
                        onClicked: Provider.pauseTask(row.taskId)
                    }
                }
                Loader {
                    objectName: "resume"
                    active: row.held
                    visible: active
                    sourceComponent: ActionButton {
                        objectName: "resume"
                        iconName: "play_arrow"; tint: AppTheme.success; tip: S.resume
                        subject: row.readout
                        onClicked: Provider.resumeTask(row.taskId)
                    }
                }
                Loader {
                    objectName: "cancel"
                    active: row.transferring
                    visible: active
                    sourceComponent: ActionButton {
                        objectName: "cancel"
                        iconName: "close"; tint: AppTheme.error; tip: S.cancel
                        subject: row.readout
                        onClicked: Provider.cancelTask(row.taskId)
                    }
                }
                Loader {
                    objectName: "retry"
                    active: row.task.status === "error" || row.task.status === "cancelled"
                    visible: active
                    sourceComponent: ActionButton {
                        objectName: "retry"
                        iconName: "refresh"; tint: AppTheme.success; tip: S.retry
                        subject: row.readout
                        onClicked: Provider.retryTask(row.taskId)
                    }
                }
                Loader {
                    objectName: "remove"
                    active: row.finished
                    visible: active
                    sourceComponent: ActionButton {
                        objectName: "remove"
                        iconName: "delete_outline"; tint: AppTheme.textHint; tip: S.remove
                        subject: row.readout
                        onClicked: row.confirmRemove()
                    }
                }
                ActionButton {
                    id: more
                    objectName: "more"
                    iconName: "more_vert"; tint: AppTheme.textSecondary; tip: S.moreActions
                    subject: row.readout
                    onClicked: row.showContextMenu(more)
                }
            }
        }
    }
}
