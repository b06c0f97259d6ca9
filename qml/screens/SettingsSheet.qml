import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel
import "settings"

// The settings sheet: every stored setting with its control, the browser's settings, the links and
// the About card. It never writes a setting itself: each control calls a setter of the provider,
// and what it shows is always the stored value. The three text fields are refilled from the
// settings on every notification while the user is not editing them.
BottomSheet {
    id: sheet
    objectName: "settingsSheet"

    initialFraction: 0.75
    // As wide as the home screen's content, not the whole of a wide window.
    maxWidth: AppTheme.contentMaxWidth
    minFraction: 0.45
    maxFraction: 0.95
    cornerRadius: 20

    // The state made when the sheet opens.
    property bool editingProxy: false
    property bool editingHomepage: false
    property bool speedTesting: false
    property string speedResult: ""

    readonly property var settings: Provider.settings

    function refill() {
        if (!editingProxy) {
            proxyField.text = settings.proxyAddress
            speedField.text = settings.speedTestUrl
        }
        if (!editingHomepage) homeField.text = settings.browserHomepage
    }
    Component.onCompleted: refill()
    Connections {
        target: Provider
        function onChanged() { sheet.refill() }
    }

    function applyProxy(text) {
        Provider.setProxy(text)
        editingProxy = false
        refill()
    }
    function cancelProxy() {
        proxyField.text = ""
        Provider.setProxy("")
        editingProxy = false
        refill()
    }
    function saveHomepage(text) {
        Provider.setBrowserHomepage(text)
        homeField.focus = false
        editingHomepage = false
        refill()
    }
    function runSpeedTest() {
        if (speedTesting) return
        Provider.setSpeedTestUrl(speedField.text)
        speedTesting = true
        speedResult = S.running
        Provider.runSpeedTest(sheet.guard, function(result) {
            sheet.speedTesting = false
            sheet.speedResult = result
        })
    }
    function chooseFolder() {
        Pickers.pickFolder(S.chooseSaveFolder, sheet.settings.downloadDir, sheet.guard, function(path) {
            if (path !== "") Provider.setDownloadDir(path)
        })
    }
    function clearBrowsingData() {
        BrowserSession.clearSession(sheet.guard, function() {
            Provider.clearBrowserCookies()
            Notices.show(S.browsingDataCleared)
        })
    }

    // One opening of the sheet: answers that arrive after it closed are dropped with this object,
    // and the cards that keep a state of their own (the extension steps, the About card) are made
    // anew for each opening.
    property bool isOpen: false
    property QtObject guard: null
    Component { id: guardComponent; QtObject {} }
    onAboutToShow: {
        guard = guardComponent.createObject(sheet)
        isOpen = true
    }
    onAboutToHide: {
        isOpen = false
        if (guard) guard.destroy()
        guard = null
    }

    // The in-app browser: openBrowser(startUrl, done, options) calls done with {url, filename} or
    // null when it closes; options {} asks for its defaults. Set by the window; null while there is
    // none.
    property var openBrowser: null

    // The update's download page, from the About card: the sheet gives way to the browser (it
    // would cover it), which opens with its default options, so desktop mode is off whatever the
    // setting says. A picked file starts like any other.
    function openUpdatePage(url) {
        const open = sheet.openBrowser
        if (typeof open !== "function") return
        sheet.close()
        open(url, function(pick) {
            if (pick && pick.url) Provider.fetchAndStart(pick.url, pick.filename || "", sheet, function() {})
        }, {})
    }

    ColumnLayout {
        id: body
        width: parent.width
        spacing: 0

        // 1. Header
        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "title"
                Layout.fillWidth: true
                text: S.settings
                color: AppTheme.textPrimary
                font.pixelSize: 18
                font.bold: true
            }
            Chip {
                objectName: "statsChip"
                checkable: false
                iconName: "folder"
                text: Provider.statsTotal + " " + S.totalFiles + "  ·  " + RowTexts.leftToRight(Provider.statsTotalSize)
            }
        }
        Divider { Layout.fillWidth: true; Layout.topMargin: 10 }

        // 2. Save folder
        SectionLabel { iconName: "folder_open"; text: S.saveFolder }
        SectionCard {
            RowLayout {
                Layout.fillWidth: true
                PlainLabel {
                    objectName: "downloadDir"
                    Layout.fillWidth: true
                    // A path reads left to right inside Arabic text too.
                    text: S.isRtl ? RowTexts.leftToRight(sheet.settings.downloadDir) : sheet.settings.downloadDir
                    Accessible.name: sheet.settings.downloadDir
                    elide: Text.ElideMiddle
                    color: AppTheme.textPrimary
                }
                OutlinedButton {
                    objectName: "changeFolder"
                    text: S.change
                    onClicked: sheet.chooseFolder()
                }
            }
        }

        // 3. Theme
        SectionLabel { iconName: "palette"; text: S.theme }
        SectionCard {
            RowLayout {
                Layout.fillWidth: true
                Icon { name: sheet.settings.isDark ? "dark_mode" : "light_mode"; color: AppTheme.primary }
                Label {
                    objectName: "themeText"
                    Layout.fillWidth: true
                    text: sheet.settings.isDark ? S.darkMode : S.lightMode
                    color: AppTheme.textPrimary
                }
                ZorbelSwitch {
                    objectName: "themeSwitch"
                    checked: !sheet.settings.isDark
                    // On in the light theme: named by what it turns on.
                    Accessible.name: S.lightMode
                    Accessible.description: S.theme
                    onToggled: {
                        checked = Qt.binding(function() { return !sheet.settings.isDark })
                        Provider.toggleTheme()
                    }
                }
            }
        }

        // 4. Language
        SectionLabel { iconName: "language"; text: S.language }
        SectionCard {
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                LanguageButton { lang: "ar"; text: "العربية" }
                LanguageButton { lang: "en"; text: "English" }
                LanguageButton { lang: "fr"; text: "Français" }
            }
        }

        // 5. Concurrent downloads
        SectionLabel { iconName: "download"; text: S.concurrent }
        SectionCard {
            RowLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "concurrentNumber"
                    text: String(sheet.settings.maxConcurrent)
                    color: AppTheme.primary
                    font.pixelSize: 18
                    font.bold: true
                }
                Slider {
                    id: concurrentSlider
                    objectName: "concurrentSlider"
                    Layout.fillWidth: true
                    Accessible.name: S.concurrent
                    FocusMark {}
                    from: 1; to: 5; stepSize: 1
                    snapMode: Slider.SnapAlways
                    value: Math.min(5, Math.max(1, sheet.settings.maxConcurrent))
                    onMoved: Provider.setMaxConcurrent(Math.round(value))
                    ToolTip {
                        objectName: "concurrentThumb"
                        parent: concurrentSlider.handle
                        visible: concurrentSlider.pressed
                        text: String(Math.round(concurrentSlider.value))
                    }
                }
                Label {
                    objectName: "filesCount"
                    text: S.filesCount(sheet.settings.maxConcurrent)
                    color: AppTheme.textSecondary
                }
            }
        }

        // 6. Connections per download
        SectionLabel { iconName: "cable"; text: S.connectionsLabel }
        SectionCard {
            RowLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "connectionsNumber"
                    text: String(sheet.settings.connectionsPerDownload)
                    color: AppTheme.primary
                    font.pixelSize: 18
                    font.bold: true
                }
                Slider {
                    id: connectionsSlider
                    objectName: "connectionsSlider"
                    Layout.fillWidth: true
                    Accessible.name: S.connectionsLabel
                    Accessible.description: S.connectionsHint
                    FocusMark {}
                    from: 1; to: 16; stepSize: 1
                    snapMode: Slider.SnapAlways
                    value: Math.min(16, Math.max(1, sheet.settings.connectionsPerDownload))
                    onMoved: Provider.setConnectionsPerDownload(Math.round(value))
                }
            }
            Label {
                Layout.fillWidth: true
                text: S.connectionsHint
                color: AppTheme.textSecondary
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
        }

        // 7. General switches
        SectionLabel { iconName: "tune"; text: S.settings }
        SectionCard {
            padding: 4
            column.spacing: 0
            SwitchRow {
                objectName: "clipboardMonitor"; Layout.fillWidth: true
                iconName: "content_paste"; title: S.clipboard; subtitle: S.clipboardHint
                value: sheet.settings.clipboardMonitor
                onToggled: on => Provider.setClipboardMonitor(on)
            }
            SwitchRow {
                objectName: "autoRetry"; Layout.fillWidth: true
                iconName: "replay"; title: S.autoRetry; subtitle: "max " + sheet.settings.autoRetryMax + "×"
                value: sheet.settings.autoRetry
                onToggled: on => Provider.setAutoRetry(on)
            }
            SwitchRow {
                objectName: "autoCategorize"; Layout.fillWidth: true
                iconName: "category"; title: S.categorize
                value: sheet.settings.autoCategorize
                onToggled: on => Provider.setAutoCategorize(on)
            }
            SwitchRow {
                objectName: "preventDuplicates"; Layout.fillWidth: true
                iconName: "filter_alt"; title: S.filterDuplicates
                value: sheet.settings.preventDuplicates
                onToggled: on => Provider.setPreventDuplicates(on)
            }
            SwitchRow {
                objectName: "toastNotif"; Layout.fillWidth: true
                iconName: "notifications"; title: S.toastNotif
                value: sheet.settings.toastNotif
                onToggled: on => Provider.setToastNotif(on)
            }
            SwitchRow {
                objectName: "soundNotif"; Layout.fillWidth: true
                iconName: "volume_up"; title: S.soundNotif
                value: sheet.settings.soundNotif
                onToggled: on => Provider.setSoundNotif(on)
            }
            SwitchRow {
                objectName: "floatingWindow"; Layout.fillWidth: true
                iconName: "picture_in_picture"; title: S.floatingWindow; subtitle: S.floatingWindowHint
                value: sheet.settings.floatingWindow
                onToggled: on => Provider.setFloatingWindow(on)
            }
        }

        // 8. Windows
        SectionLabel { iconName: "desktop_windows"; text: "Windows" }
        SectionCard {
            padding: 4
            column.spacing: 0
            SwitchRow {
                objectName: "quickAddHotkey"; Layout.fillWidth: true
                iconName: "keyboard"; title: S.quickAdd; subtitle: (S.isRtl ? "\u200F" : "") + "Ctrl + Alt + V" + " — " + S.quickAddHint
                value: sheet.settings.quickAddHotkey
                onToggled: on => Provider.setQuickAddHotkey(on)
            }
            SwitchRow {
                objectName: "minimizeToTray"; Layout.fillWidth: true
                iconName: "minimize"; title: S.minimizeToTray; subtitle: S.minimizeToTrayHint
                value: sheet.settings.minimizeToTray
                onToggled: on => Provider.setMinimizeToTray(on)
            }
            SwitchRow {
                objectName: "startWithWindows"; Layout.fillWidth: true
                iconName: "power_settings_new"; title: S.startWithWindows; subtitle: S.startWithWindowsHint
                value: sheet.settings.startWithWindows
                onToggled: on => Provider.setStartWithWindows(on)
            }
        }

        // 9. Browser integration
        SectionLabel { iconName: "extension"; text: S.browserIntegration }
        SectionCard {
            padding: 4
            SwitchRow {
                objectName: "browserIntegration"; Layout.fillWidth: true
                iconName: "extension"; title: S.browserIntegration
                subtitle: !sheet.settings.browserIntegration ? S.browserIntegrationHint
                        : Provider.browserBridgePort !== undefined ? S.browserExtConnected(Provider.browserBridgePort)
                        : S.browserExtOffline
                value: sheet.settings.browserIntegration
                onToggled: on => Provider.setBrowserIntegration(on)
            }
            Loader {
                id: extensionLoader
                objectName: "extensionCardLoader"
                Layout.fillWidth: true
                Layout.leftMargin: 8
                Layout.rightMargin: 8
                Layout.bottomMargin: 8
                active: sheet.isOpen && sheet.settings.browserIntegration
                visible: active
                sourceComponent: ExtensionCard { width: extensionLoader.width; guard: sheet.guard }
            }
        }

        // 10. Proxy
        SectionLabel { iconName: "vpn_key"; text: S.proxy }
        SectionCard {
            InputField {
                id: proxyField
                objectName: "proxyField"
                Layout.fillWidth: true
                placeholderText: S.proxyHint
                Accessible.name: S.proxy
                Accessible.description: S.proxyHint
                LayoutMirroring.enabled: false
                horizontalAlignment: TextInput.AlignLeft
                onPressed: sheet.editingProxy = true
                onTextEdited: sheet.editingProxy = true
                onAccepted: sheet.applyProxy(text)
            }
            RowLayout {
                spacing: 8
                RaisedButton {
                    objectName: "proxyApply"
                    text: S.apply
                    onClicked: sheet.applyProxy(proxyField.text)
                }
                OutlinedButton {
                    objectName: "proxyCancel"
                    visible: sheet.settings.proxyAddress !== ""
                    text: S.cancel
                    tint: AppTheme.error
                    onClicked: sheet.cancelProxy()
                }
            }
        }

        // 11. Speed test
        SectionLabel { iconName: "speed"; text: S.speedTest }
        SectionCard {
            InputField {
                id: speedField
                objectName: "speedField"
                Layout.fillWidth: true
                placeholderText: S.speedTestHint
                Accessible.name: S.speedTest
                Accessible.description: S.speedTestHint
                LayoutMirroring.enabled: false
                horizontalAlignment: TextInput.AlignLeft
                onAccepted: Provider.setSpeedTestUrl(text)
            }
            RowLayout {
                spacing: 8
                RaisedButton {
                    objectName: "speedTestButton"
                    visible: !sheet.speedTesting
                    text: S.speedTest
                    onClicked: sheet.runSpeedTest()
                }
                RowLayout {
                    visible: sheet.speedTesting
                    spacing: 8
                    BusyIndicator { implicitWidth: 24; implicitHeight: 24; running: sheet.speedTesting }
                    Label { objectName: "speedRunning"; text: S.running; color: AppTheme.textSecondary }
                    // How far the test has come: the bytes counted against what ends the reading.
                    GradientProgressBar {
                        objectName: "speedProgress"
                        Layout.preferredWidth: 120
                        Layout.preferredHeight: 4
                        value: Math.max(0, Provider.speedTestProgress)
                        subject: S.speedTest
                    }
                }
                Chip {
                    objectName: "speedResult"
                    checkable: false
                    visible: sheet.speedResult !== "" && !sheet.speedTesting
                    iconName: "speed"
                    text: sheet.speedResult
                }
            }
        }

        // 12. Browser settings
        SectionLabel { iconName: "public"; text: S.browserSettings }
        SectionCard {
            Label { text: S.browserHomepage; color: AppTheme.textSecondary; font.pixelSize: 12 }
            RowLayout {
                Layout.fillWidth: true
                // The address reads left to right; the row, with its Save button, as the language.
                InputField {
                    id: homeField
                    objectName: "homeField"
                    LayoutMirroring.enabled: false
                    Layout.fillWidth: true
                    placeholderText: S.browserHomepageHint
                    Accessible.name: S.browserHomepage
                    Accessible.description: S.browserHomepageHint
                    horizontalAlignment: TextInput.AlignLeft
                    onPressed: sheet.editingHomepage = true
                    onTextEdited: sheet.editingHomepage = true
                    onAccepted: sheet.saveHomepage(text)
                }
                RaisedButton {
                    objectName: "homeSave"
                    text: S.save
                    onClicked: sheet.saveHomepage(homeField.text)
                }
            }
            BrowserSwitch {
                key: "browserDesktopMode"; iconName: "desktop_windows"; text: S.browserDesktopMode
                onToggled: on => Provider.setBrowserDesktopMode(on)
            }
            BrowserSwitch {
                key: "browserRememberLast"; iconName: "history"; text: S.browserRememberLast
                onToggled: on => Provider.setBrowserRememberLast(on)
            }
            BrowserSwitch {
                key: "browserJavaScript"; iconName: "code"; text: S.browserJavaScript
                onToggled: on => Provider.setBrowserJavaScript(on)
            }
            OutlinedButton {
                objectName: "clearBrowsingData"
                iconName: "delete_sweep"
                text: S.clearBrowsingData
                onClicked: sheet.clearBrowsingData()
            }
        }

        // 13. Other products
        SectionLabel { iconName: "apps"; text: S.otherProducts }
        SectionCard {
            padding: 4
            LinkRow {
                objectName: "otherProducts"; Layout.fillWidth: true
                iconName: "language"; badge: AppTheme.primary
                title: Links.siteDomain; subtitle: S.otherProductsSubtitle
                link: { S.language; return Links.siteUrl() }
            }
        }

        // 14. Contact us
        SectionLabel { iconName: "support_agent"; text: S.contactUs }
        SectionCard {
            padding: 4
            column.spacing: 0
            LinkRow {
                objectName: "contactWhatsapp"; Layout.fillWidth: true
                iconName: "chat"; badge: "#25D366"
                title: S.contactWhatsapp; subtitle: Links.messengerHandle + " · " + S.contactFastest
                link: Links.whatsappUrl
            }
            Divider { Layout.fillWidth: true }
            LinkRow {
                objectName: "contactTelegram"; Layout.fillWidth: true
                iconName: "send"; badge: "#229ED9"
                title: S.contactTelegram; subtitle: Links.messengerHandle
                link: Links.telegramUrl
            }
            Divider { Layout.fillWidth: true }
            LinkRow {
                objectName: "contactEmail"; Layout.fillWidth: true
                iconName: "mail"; badge: AppTheme.warning
                title: S.contactEmail; subtitle: Links.supportEmail
                link: Links.emailUrl
            }
        }

        // 15. Use & terms
        SectionLabel { iconName: "gavel"; text: S.legal }
        SectionCard {
            Label {
                Layout.fillWidth: true
                // The disclaimer starts with the product's name: in Arabic the line still runs right to left.
                text: (S.isRtl ? "\u200F" : "") + S.legalDisclaimer
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                color: AppTheme.textSecondary
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
            Row {
                spacing: 8
                Label {
                    objectName: "legalTerms"
                    text: S.legalTerms
                    color: AppTheme.primary
                    font.underline: true
                    font.pixelSize: 13
                    MouseArea { anchors.fill: parent; onClicked: Links.open(Links.legalUrl("terms")) }
                }
                Label { text: "·"; color: AppTheme.textHint; font.pixelSize: 13 }
                Label {
                    objectName: "legalPrivacy"
                    text: S.legalPrivacy
                    color: AppTheme.primary
                    font.underline: true
                    font.pixelSize: 13
                    MouseArea { anchors.fill: parent; onClicked: Links.open(Links.legalUrl("privacy")) }
                }
            }
        }

        // 16. About
        SectionLabel { iconName: "info"; text: S.about }
        SectionCard {
            Loader {
                id: aboutLoader
                objectName: "aboutLoader"
                Layout.fillWidth: true
                active: sheet.isOpen
                sourceComponent: AboutCard { width: aboutLoader.width; openUpdatePage: sheet.openUpdatePage }
            }
        }

        Item { implicitHeight: 16 }
    }
}
