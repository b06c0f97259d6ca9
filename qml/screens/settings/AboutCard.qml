import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorbel

// The About card, last in the settings sheet: the product name and version, the update check on
// request, and the update found: in place through the updater, or its download page in the
// in-app browser. Its state lives as long as the card (one opening of the sheet); the updater's
// progress lives for the whole run and is the same one the home screen's banner follows.
ColumnLayout {
    id: about
    objectName: "aboutCard"

    // Opens the update's download page in the in-app browser; set by the sheet.
    property var openUpdatePage: null

    // Asked once, when the card is made.
    property string version: Home.appVersion()
    property bool checking: false
    // {version, url, hasSetup}, or null.
    property var update: null
    property bool upToDate: false

    readonly property var progress: Home.updateProgress
    readonly property string stage: progress.stage
    readonly property bool busy: stage === "downloading" || stage === "verifying" || stage === "ready"

    spacing: 10

    function check() {
        about.checking = true
        about.update = null
        about.upToDate = false
        Home.checkForUpdate(about, function(version, url, hasSetup) {
            about.checking = false
            about.update = version === undefined ? null : { version: version, url: url, hasSetup: !!hasSetup }
            about.upToDate = version === undefined
        })
    }

    function updateInPlace() {
        const update = about.update
        if (!update) return
        if (update.hasSetup) {
            Home.runUpdate(about, function(ok) { if (!ok) about.openUpdate() })
            return
        }
        about.openUpdate()
    }

    function openUpdate() {
        if (about.update && typeof about.openUpdatePage === "function") about.openUpdatePage(about.update.url)
    }

    // 1. The title row.
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Icon { name: "verified"; size: 20; color: AppTheme.primary }
        Label {
            Layout.fillWidth: true
            text: "Zorbel"
            color: AppTheme.textPrimary
            font.pixelSize: 15
            font.bold: true
        }
        Label {
            objectName: "versionText"
            // Nothing before the version is known.
            text: about.version !== "" ? S.version + " " + about.version : ""
            color: AppTheme.textSecondary
            font.pixelSize: 12
        }
    }

    // 2. No update known: the mark of the last check and the check button.
    RowLayout {
        objectName: "upToDate"
        visible: about.update === null && about.upToDate
        spacing: 6
        Icon { name: "check_circle"; size: 16; color: AppTheme.success }
        Label { text: S.upToDate; color: AppTheme.success; font.pixelSize: 13 }
    }
    OutlinedButton {
        objectName: "checkButton"
        visible: about.update === null
        Layout.fillWidth: true
        enabled: !about.checking
        iconName: about.checking ? "" : "refresh"
        text: about.checking ? S.checkingUpdates : S.checkForUpdates
        onClicked: about.check()
        BusyIndicator {
            visible: about.checking
            running: about.checking
            width: 20
            height: 20
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 14
            Material.accent: AppTheme.primary
        }
    }

    // 3. An update found: its line and the update area by the updater's stage.
    Label {
        objectName: "updateLine"
        visible: about.update !== null
        Layout.fillWidth: true
        text: about.update ? S.updateAvailable + " · v" + about.update.version : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: AppTheme.success
        font.pixelSize: 13
        font.bold: true
    }
    ColumnLayout {
        objectName: "updateArea"
        visible: about.update !== null
        Layout.fillWidth: true
        spacing: 8

        RowLayout {
            visible: about.stage === "failed"
            spacing: 6
            Icon { name: "error_outline"; size: 18; color: AppTheme.warning }
            Label {
                objectName: "failedText"
                Layout.fillWidth: true
                text: about.progress.error === "no-space" ? S.updateNoSpace : S.updateFailed
                color: AppTheme.warning
                wrapMode: Text.Wrap
                font.pixelSize: 13
            }
        }
        OutlinedButton {
            objectName: "openPageButton"
            visible: about.stage === "failed"
            Layout.fillWidth: true
            iconName: "open_in_new"
            text: S.updateOpenPage
            onClicked: about.openUpdate()
        }

        Label {
            objectName: "stageText"
            visible: about.busy
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: AppTheme.textPrimary
            font.pixelSize: 13
            text: {
                const p = about.progress
                switch (about.stage) {
                case "downloading":
                    return p.total >= 1 ? S.updateDownloading + " · " + RowTexts.leftToRight(RowTexts.updateFigures(p.received, p.total))
                                        : S.updateDownloading
                case "verifying": return S.updateVerifying
                case "ready": return S.updateOpeningInstaller
                default: return ""
                }
            }
        }
        Item {
            visible: about.busy
            Layout.fillWidth: true
            Layout.preferredHeight: 4
            GradientProgressBar {
                objectName: "stageBar"
                anchors.fill: parent
                visible: about.stage === "downloading" && about.progress.fraction !== undefined
                value: about.progress.fraction !== undefined ? about.progress.fraction : 0
                subject: S.updateDownloading
            }
            ProgressBar {
                objectName: "stageBarMoving"
                anchors.fill: parent
                visible: !(about.stage === "downloading" && about.progress.fraction !== undefined)
                indeterminate: true
                Accessible.name: S.updateDownloading
                Material.accent: AppTheme.primary
            }
        }

        RaisedButton {
            objectName: "updateButton"
            visible: about.stage === "idle"
            Layout.fillWidth: true
            text: S.updateNow
            contentItem: Item {
                implicitHeight: updateLabel.implicitHeight
                IconText { id: updateLabel; anchors.centerIn: parent; iconName: "system_update"; iconSize: 18; text: S.updateNow }
            }
            onClicked: about.updateInPlace()
        }
    }
}
