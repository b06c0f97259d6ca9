import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Qt5Compat.GraphicalEffects
import Zorbel

// The mini form's screen: a rounded box in the header gradient that fills the strip. Dragging it
// moves the window, a double click returns to the full window. With a download it shows the title
// with play or pause, cancel and restore, the bar, and the percent and speed; without one, the
// product name and restore.
Item {
    id: mini

    // A MiniProgress, or null when there is nothing to show.
    property var progress: null
    readonly property bool hasProgress: progress !== null && progress !== undefined

    // Effects are shaders: the software renderer draws the gradient left to right instead.
    readonly property bool _effects: GraphicsInfo.api !== GraphicsInfo.Software

    // The header gradient from the top-left corner to the bottom-right one, inside the box's
    // rounded outline.
    Rectangle {
        id: outline
        anchors.fill: parent
        radius: box.radius
        visible: false
    }
    LinearGradient {
        objectName: "miniGradient"
        anchors.fill: parent
        visible: mini._effects
        source: outline
        start: Qt.point(0, 0)
        end: Qt.point(width, height)
        gradient: Gradient {
            GradientStop { position: 0.0; color: AppTheme.headerGradient[0] }
            GradientStop { position: 0.5; color: AppTheme.headerGradient[1] }
            GradientStop { position: 1.0; color: AppTheme.headerGradient[2] }
        }
    }

    Rectangle {
        id: box
        objectName: "miniBox"
        anchors.fill: parent
        radius: 14
        color: "transparent"
        gradient: mini._effects ? null : flatGradient
        Gradient {
            id: flatGradient
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: AppTheme.headerGradient[0] }
            GradientStop { position: 0.5; color: AppTheme.headerGradient[1] }
            GradientStop { position: 1.0; color: AppTheme.headerGradient[2] }
        }
        border.color: AppTheme.border
        border.width: 1

        DragHandler {
            target: null
            onActiveChanged: if (active && mini.Window.window) mini.Window.window.startSystemMove()
        }
        TapHandler {
            objectName: "miniTap"
            onDoubleTapped: MiniWindowService.restore()
        }

        // ---- idle ----
        Row {
            objectName: "miniIdle"
            visible: !mini.hasProgress
            anchors.centerIn: parent
            spacing: 12
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: "Zorbel"
                font.bold: true
                font.pixelSize: 18
                color: AppTheme.textPrimary
            }
            ActionButton {
                objectName: "restore"
                anchors.verticalCenter: parent.verticalCenter
                iconName: "open_in_full"
                tip: S.trayShow
                onClicked: MiniWindowService.restore()
            }
        }

        // ---- progress ----
        Column {
            objectName: "miniProgress"
            visible: mini.hasProgress
            anchors.fill: parent
            anchors.margins: 12
            spacing: 8

            Row {
                width: parent.width
                spacing: 2
                PlainLabel {
                    objectName: "miniTitle"
                    width: parent.width - (pauseOrPlay.width + cancelButton.width + restoreButton.width + 3 * parent.spacing)
                    anchors.verticalCenter: parent.verticalCenter
                    text: mini.hasProgress ? mini.progress.title : ""
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.bold: true
                    color: AppTheme.textPrimary
                }
                ActionButton {
                    id: pauseOrPlay
                    objectName: mini.hasProgress && mini.progress.paused ? "resume" : "pause"
                    anchors.verticalCenter: parent.verticalCenter
                    iconName: mini.hasProgress && mini.progress.paused ? "play_arrow" : "pause"
                    tip: mini.hasProgress && mini.progress.paused ? S.resume : S.pause
                    subject: mini.hasProgress ? mini.progress.title : ""
                    onClicked: {
                        if (!mini.hasProgress) return
                        if (mini.progress.paused) Provider.resumeTask(mini.progress.id)
                        else Provider.pauseTask(mini.progress.id)
                    }
                }
                ActionButton {
                    id: cancelButton
                    objectName: "cancel"
                    anchors.verticalCenter: parent.verticalCenter
                    iconName: "close"
                    tint: AppTheme.error
                    tip: S.cancel
                    subject: mini.hasProgress ? mini.progress.title : ""
                    onClicked: {
                        if (mini.hasProgress) Provider.cancelTask(mini.progress.id)
                        MiniWindowService.restore()
                    }
                }
                ActionButton {
                    id: restoreButton
                    objectName: "restore"
                    anchors.verticalCenter: parent.verticalCenter
                    iconName: "open_in_full"
                    tip: S.trayShow
                    onClicked: MiniWindowService.restore()
                }
            }
            GradientProgressBar {
                objectName: "miniBar"
                width: parent.width
                height: 5
                value: mini.hasProgress ? mini.progress.percent / 100 : 0
                subject: mini.hasProgress ? mini.progress.title : ""
            }
            Item {
                width: parent.width
                height: percentText.implicitHeight
                Label {
                    id: percentText
                    objectName: "miniPercent"
                    anchors.left: parent.left
                    text: mini.hasProgress ? RowTexts.wholePercent(mini.progress.percent) : ""
                    color: AppTheme.textSecondary
                }
                PlainLabel {
                    objectName: "miniSpeed"
                    anchors.right: parent.right
                    text: mini.hasProgress ? mini.progress.speed : ""
                    color: AppTheme.textSecondary
                }
            }
        }
    }
}
