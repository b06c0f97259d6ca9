import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorbel

// The main window's screen after the splash: the app bar, the banners that mirror the provider's
// transient state, the media preview card, and the Downloads and Torrents tabs switched by the
// bottom bar. It keeps no timers: it follows the provider's notifications, and after each one it
// takes the provider's one-shot requests in a fixed order. It also runs the first-run guide, the
// update check with its snooze, and the hand-over of a link picked in the in-app browser.
Page {
    id: home
    objectName: "homeScreen"

    // The current tab: 0 Downloads, 1 Torrents.
    property int tab: 0
    property int filter: DLFilter.All
    // An update found and not snoozed: {version, url, hasSetup}; the update banner shows while set.
    property var pendingUpdate: null
    property bool asking: false
    property int lastHandoffCount: 0
    // The last pending torrent seen (the provider's serial of it).
    property int lastPendingTorrent: 0

    // The pages and sheets of other screens, set by the window; without them the buttons show a
    // stand-in. openGuide(onboarding, done) calls done when the guide has closed; openBrowser(start,
    // done) calls done with {url, filename} or null.
    property var openGuide: null
    property var openSettings: null
    property var openBrowser: null
    // Where the update check goes (tests answer it themselves).
    property var checkForUpdate: function(guard, done) { Home.checkForUpdate(guard, done) }
    // Runs after the first frame: the guide, then the update check, neither awaited.
    property bool startWork: true

    readonly property alias downloadsTab: downloadsTab
    readonly property alias torrentsTab: torrentsTab
    readonly property alias urlBox: downloadsTab.urlBox
    readonly property alias content: content
    // The least height the tabs keep under the banners and the preview: the URL row, the chips
    // and the top of the list.
    readonly property int tabsMinimumHeight: 190
    readonly property alias installDialog: installDialog
    readonly property alias extensionDialog: extensionDialog

    readonly property string urlText: downloadsTab.urlBox.text.trim()
    readonly property int activeCount: Provider.activeCount

    background: Rectangle {
        color: AppTheme.bg
        Behavior on color { ColorAnimation { duration: 200 } }
    }

    // ---- operations ----

    function onFetch() {
        const text = downloadsTab.urlBox.text.trim()
        if (text !== "") Provider.fetchVideoInfo(text)
    }

    function scrollDownloadsToTop() {
        const list = downloadsTab.list
        if (!list || list.count === 0) return
        scrollAnimation.from = list.contentY
        scrollAnimation.to = list.originY - list.topMargin
        scrollAnimation.restart()
    }

    function showNotice(text) { Notices.show(text, 2000) }

    // The one-shot requests, in this order; each only while the screen is still there.
    function reactToOneShots() {
        if (Provider.tabRequest !== undefined && Provider.tabRequest !== null) {
            const t = Provider.consumeTabRequest()
            if (t !== undefined && t !== null && t !== home.tab) home.tab = t
        }
        if (Provider.sharedUrl !== undefined && Provider.sharedUrl !== null) {
            const url = Provider.consumeSharedUrl()
            if (url !== undefined && url !== null) {
                downloadsTab.urlBox.text = url
                Provider.fetchVideoInfo(url)
            }
        }
        if (Provider.quickAddMiss && Provider.consumeQuickAddMiss()) showNotice(S.quickAddNoLink)
        if (Provider.pendingExtension !== undefined && Provider.pendingExtension !== null && !home.asking)
            askAboutExtension()
    }

    // A change of the hand-off counter is taken at once; one notice covers every hand-off since.
    function takeHandoffs() {
        if (Provider.handoffCount === home.lastHandoffCount) return false
        home.lastHandoffCount = Provider.handoffCount
        return true
    }

    // A pending torrent that appears while no torrent sheet is open (a magnet link from the URL box
    // or the clipboard, a .torrent file from the command line or a second copy) opens its confirm
    // sheet. One the add sheet made is its own to show: that sheet is open when it appears.
    function watchPendingTorrent() {
        const serial = Provider.pendingTorrentSerial
        if (serial === home.lastPendingTorrent) return
        home.lastPendingTorrent = serial
        if (Provider.pendingTorrent && !torrentsTab.sheetOpen) Qt.callLater(home.showPendingTorrent, serial)
    }
    function showPendingTorrent(serial) {
        // Still the same one, still waiting (a link from a second copy is confirmed at once).
        if (serial !== Provider.pendingTorrentSerial || !Provider.pendingTorrent || torrentsTab.sheetOpen) return
        torrentsTab.showPendingTorrent(Provider.pendingTorrent)
    }

    function askAboutExtension() {
        if (home.asking) return
        const pending = Provider.pendingExtension
        if (!pending) return
        home.asking = true
        extensionDialog.browser = pending.browser
        extensionDialog.extensionId = pending.id
        extensionDialog.open()
    }

    function openBrowserAt(startUrl) {
        if (typeof home.openBrowser !== "function") return
        home.openBrowser(startUrl, function(pick) {
            if (!pick || !pick.url) return
            downloadsTab.urlBox.text = pick.url
            home.tab = 0
            Provider.fetchAndStart(pick.url, pick.filename || "", home, function(started) {
                if (started) home.showNotice(S.browserDownloadStarted)
            })
        })
    }

    function maybeShowGuide() {
        if (Home.takeFirstStart()) showGuide(true)
    }

    function showGuide(onboarding) {
        if (typeof home.openGuide === "function") home.openGuide(onboarding, function() {})
        else standIn.show(S.help)
    }

    function runUpdateCheck() {
        home.checkForUpdate(home, function(version, url, hasSetup) {
            if (version === undefined) return
            if (Home.isUpdateSnoozed(version)) return
            home.pendingUpdate = { version: version, url: url, hasSetup: !!hasSetup }
        })
    }

    function dismissUpdate() {
        const update = home.pendingUpdate
        home.pendingUpdate = null
        if (update) Home.snoozeUpdate(update.version)
    }

    function startUpdate() {
        const update = home.pendingUpdate
        if (!update) return
        if (update.hasSetup) {
            Home.runUpdate(home, function(ok) { if (!ok) home.openBrowserAt(update.url) })
            return
        }
        openBrowserAt(update.url)
    }

    // The clipboard banner's line: a link of more than 50 characters as its first 47 and "...".
    function shortLink(link) {
        return link.length > 50 ? link.substring(0, 47) + "..." : link
    }

    // ---- the keyboard ----

    // Tab and Backtab go through the screen in the order a person works in it: the app bar, the
    // banners, the URL row, the preview of the fetched link (its choices, then its download
    // button), the chips and the list with its rows' buttons, the status bar and the bottom bar.
    // The item tree alone would put the preview before the URL row and the app bar last.
    function focusRank(item) {
        for (let p = item; p && p !== home; p = p.parent) {
            if (p === home.header) return 0
            if (p === downloadsTab.urlRow) return 2
            if (p === previewCard) return 3
            if (p === downloadsTab || p === torrentsTab) return 4
            if (p === addTorrentButton) return 5
            if (p === statusBar) return 6
            if (p === bottomBar) return 7
        }
        return 1
    }
    function isInside(item) {
        for (let p = item; p; p = p.parent) if (p === home) return true
        return false
    }
    // The controls Tab reaches on the screen, in that order.
    function focusOrder() {
        const found = []
        let item = home.nextItemInFocusChain(true)
        for (let i = 0; item && i < 1000 && found.indexOf(item) < 0; ++i) {
            if (item !== home && isInside(item)) found.push(item)
            const next = item.nextItemInFocusChain(true)
            if (next === item) break
            item = next
        }
        const ranked = found.map(function(it, i) { return { item: it, rank: home.focusRank(it), at: i } })
        ranked.sort(function(a, b) { return a.rank - b.rank || a.at - b.at })
        return ranked.map(function(r) { return r.item })
    }
    function moveFocus(forward) {
        const order = focusOrder()
        if (order.length === 0) return false
        let at = -1
        for (let p = home.Window.activeFocusItem; p && at < 0; p = p.parent) at = order.indexOf(p)
        const next = at < 0 ? (forward ? order[0] : order[order.length - 1])
                            : order[(at + (forward ? 1 : order.length - 1)) % order.length]
        next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
        return true
    }
    // A part of the screen that went away with the keyboard's focus in it (the preview once its
    // download started, a banner closed or answered) leaves the focus on its hidden holder or
    // button, where nothing is drawn and Tab starts from the top: the URL box, below the banners
    // and where the link was given, takes it back.
    function focusBackFrom(holder) {
        const item = home.Window.activeFocusItem
        // Not on the torrents' tab, nor on a screen that is no longer shown.
        if (holder.visible || !item || !downloadsTab.urlBox.visible) return
        for (let p = item; p; p = p.parent) {
            if (p === holder) { downloadsTab.urlBox.forceActiveFocus(Qt.TabFocusReason); return }
        }
    }
    // The window's keyboard filter asks moveFocus for every Tab inside the screen.
    readonly property bool ownsTabOrder: true

    // ---- the provider's notifications ----

    Connections {
        target: Provider
        function onChanged() {
            home.watchPendingTorrent()
            const handoff = home.takeHandoffs()
            Qt.callLater(home.reactToOneShots)
            if (handoff) Qt.callLater(home.showNotice, S.browserHandoff)
        }
        function onTaskAdded() { home.scrollDownloadsToTop() }
    }

    Component.onCompleted: {
        watchPendingTorrent()
        const handoff = takeHandoffs()
        Qt.callLater(reactToOneShots)
        if (handoff) Qt.callLater(showNotice, S.browserHandoff)
        if (startWork) Qt.callLater(function() { home.maybeShowGuide(); home.runUpdateCheck() })
    }

    NumberAnimation {
        id: scrollAnimation
        target: downloadsTab.list
        property: "contentY"
        duration: 300
        easing.type: Easing.OutCubic
        // The top as the list knows it once it is there (row heights are estimates until seen).
        onFinished: downloadsTab.list.positionViewAtBeginning()
    }

    // ---- app bar ----

    header: Rectangle {
        objectName: "appBar"
        height: 52
        color: AppTheme.surface
        Behavior on color { ColorAnimation { duration: 200 } }

        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: AppTheme.border
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 6
            spacing: 9

            Item {
                Layout.preferredWidth: 26
                Layout.preferredHeight: 26
                ZorbelLogo { size: 26; glow: true }
                Rectangle {
                    objectName: "activeDot"
                    visible: home.activeCount >= 1
                    width: 11
                    height: 11
                    radius: 5.5
                    color: AppTheme.success
                    x: parent.width - width / 2 - 1
                    y: -width / 2 + 1
                    Text {
                        anchors.centerIn: parent
                        text: home.activeCount
                        color: "white"
                        font.pixelSize: 7
                        font.bold: true
                    }
                }
            }

            // The name and the line under it stand beside the logo in either direction.
            Column {
                Layout.fillWidth: true
                Label {
                    objectName: "appName"
                    width: parent.width
                    horizontalAlignment: Text.AlignLeft
                    text: "Zorbel"
                    color: AppTheme.primary
                    font.pointSize: 15.5 * 0.75
                    font.weight: Font.Black
                }
                Label {
                    objectName: "subtitle"
                    width: parent.width
                    horizontalAlignment: Text.AlignLeft
                    elide: Text.ElideRight
                    text: home.activeCount === 0 ? S.appSubtitle : S.downloading2 + " " + home.activeCount + "..."
                    color: AppTheme.textHint
                    font.pixelSize: 9
                }
            }

            BarButton {
                objectName: "helpButton"
                iconName: "help_outline"
                tip: S.help
                onClicked: home.showGuide(false)
            }
            BarButton {
                objectName: "browserButton"
                iconName: "language"
                tip: S.inAppBrowser
                // Off only in a program built without the in-app browser.
                enabled: typeof home.openBrowser === "function"
                onClicked: home.openBrowserAt(undefined)
            }
            BarButton {
                objectName: "settingsButton"
                iconName: "tune"
                tip: S.settings
                onClicked: {
                    if (typeof home.openSettings === "function") home.openSettings()
                    else standIn.show(S.settings)
                }
            }
        }
    }

    component BarButton: FlatToolButton {
        property string iconName
        property string tip
        implicitWidth: 40
        implicitHeight: 40
        opacity: enabled ? 1 : 0.4
        contentItem: Icon { name: parent.iconName; size: 20; color: AppTheme.textSecondary }
        ToolTip.visible: hovered && tip !== ""
        ToolTip.text: tip
        ToolTip.delay: 500
        Accessible.name: tip
    }

    // ---- banners ----

    component Banner: Rectangle {
        id: banner
        property color tint: AppTheme.accent
        property string iconName
        default property alias body: bodyColumn.data
        property alias buttons: buttonRow.data
        property bool closable: true
        signal closeClicked()
        onVisibleChanged: if (!visible) Qt.callLater(home.focusBackFrom, banner)
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.topMargin: 8
        implicitHeight: row.implicitHeight + 20
        radius: 12
        color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
        border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.4)
        border.width: 1

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.margins: 10
            spacing: 10
            Icon {
                visible: banner.iconName !== ""
                name: banner.iconName
                size: 20
                color: banner.tint
                Layout.alignment: Qt.AlignTop
            }
            ColumnLayout {
                id: bodyColumn
                Layout.fillWidth: true
                spacing: 2
            }
            Row {
                id: buttonRow
                spacing: 4
                Layout.alignment: Qt.AlignVCenter
            }
            FlatToolButton {
                objectName: "close"
                Accessible.name: S.close
                visible: banner.closable
                implicitWidth: 30
                implicitHeight: 30
                padding: 0
                Layout.alignment: Qt.AlignTop
                contentItem: Icon { name: "close"; size: 16; color: AppTheme.textSecondary }
                onClicked: banner.closeClicked()
            }
        }
    }

    component BannerTitle: Label {
        Layout.fillWidth: true
        color: AppTheme.textPrimary
        font.pixelSize: 13
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
    }
    component BannerText: PlainLabel {
        Layout.fillWidth: true
        color: AppTheme.textSecondary
        font.pixelSize: 12
        wrapMode: Text.Wrap
        elide: Text.ElideRight
    }
    component BannerButton: Button {
        property color tint: AppTheme.primary
        flat: false
        highlighted: true
        Material.accent: tint
        Material.elevation: 0
        implicitHeight: 34
        topInset: 0
        bottomInset: 0
        font.pixelSize: 12
        font.weight: Font.DemiBold
        FocusMark {}
    }

    // The banners, the preview card and the tabs: at most 1100 px wide, centred.
    Item {
        id: contentArea
        anchors.fill: parent

        ColumnLayout {
            id: content
            objectName: "content"
            width: Math.min(contentArea.width, AppTheme.contentMaxWidth)
            height: contentArea.height
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 0

            // The banners and the preview card: they scroll on their own when a small window
            // leaves them less room than they take, so that the URL box, Fetch, the chips and the
            // top of the list stay in view below them.
            Flickable {
                id: topArea
                objectName: "topArea"
                Layout.fillWidth: true
                Layout.preferredHeight: topColumn.implicitHeight
                Layout.maximumHeight: Math.max(0, content.height - home.tabsMinimumHeight)
                contentWidth: width
                contentHeight: topColumn.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                interactive: contentHeight > height + 1
                // Always drawn while it scrolls, so that what lies above or below is seen to be there.
                ScrollBar.vertical: ScrollBar { policy: topArea.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }
                // A preview that comes in shows its choices and its download button, also while its
                // parts are still being laid out; until the user scrolls this area.
                property bool followPreview: false
                function revealPreview() { if (followPreview) contentY = Math.max(0, contentHeight - height) }
                onContentHeightChanged: revealPreview()
                onHeightChanged: revealPreview()
                onMovementStarted: followPreview = false

                ColumnLayout {
                    id: topColumn
                    width: topArea.width
                    spacing: 0

                    Banner {
                        id: installBanner
                        objectName: "installBanner"
                        visible: !!Provider.pendingInstaller
                        tint: AppTheme.success
                        iconName: "install_desktop"
                        BannerTitle { objectName: "text"; text: S.apkReadyToInstall; Layout.alignment: Qt.AlignVCenter }
                        buttons: BannerButton {
                            objectName: "install"
                            tint: AppTheme.success
                            text: S.install
                            onClicked: {
                                const task = Provider.pendingInstaller
                                if (task && task.filePath) installDialog.open()
                            }
                        }
                        onCloseClicked: Provider.dismissInstaller()
                    }

                    Banner {
                        id: updateBanner
                        objectName: "updateBanner"
                        visible: home.pendingUpdate !== null
                        readonly property var progress: Home.updateProgress
                        readonly property string stage: progress.stage
                        readonly property bool busy: stage === "downloading" || stage === "verifying" || stage === "ready"
                        tint: stage === "failed" ? AppTheme.warning : AppTheme.accent
                        iconName: stage === "failed" ? "error_outline" : "system_update"
                        closable: !busy
                        BannerTitle {
                            objectName: "text"
                            text: {
                                const p = updateBanner.progress
                                switch (updateBanner.stage) {
                                case "downloading":
                                    return p.total > 0 ? S.updateDownloading + " · " + RowTexts.leftToRight(RowTexts.updateFigures(p.received, p.total))
                                                       : S.updateDownloading
                                case "verifying": return S.updateVerifying
                                case "ready": return S.updateOpeningInstaller
                                case "failed": return p.error === "no-space" ? S.updateNoSpace : S.updateFailed
                                default: return S.updateAvailable + " · v" + (home.pendingUpdate ? home.pendingUpdate.version : "")
                                }
                            }
                        }
                        BannerText {
                            objectName: "detail"
                            visible: !updateBanner.busy
                            maximumLineCount: 2
                            text: updateBanner.stage === "failed" ? S.updateOpenPage : S.updateReadyDesc
                        }
                        Item {
                            visible: updateBanner.busy
                            Layout.fillWidth: true
                            Layout.preferredHeight: 4
                            Layout.topMargin: 4
                            GradientProgressBar {
                                anchors.fill: parent
                                visible: updateBanner.progress.fraction !== undefined
                                value: updateBanner.progress.fraction !== undefined ? updateBanner.progress.fraction : 0
                                subject: S.updateDownloading
                            }
                            ProgressBar {
                                anchors.fill: parent
                                visible: updateBanner.progress.fraction === undefined
                                indeterminate: true
                                Accessible.name: S.updateDownloading
                            }
                        }
                        buttons: BannerButton {
                            objectName: "updateAction"
                            visible: !updateBanner.busy
                            tint: updateBanner.tint
                            text: updateBanner.stage === "failed" ? S.updateOpenPage : S.updateNow
                            onClicked: {
                                if (updateBanner.stage === "failed") home.openBrowserAt(home.pendingUpdate.url)
                                else home.startUpdate()
                            }
                        }
                        onCloseClicked: home.dismissUpdate()
                    }

                    Banner {
                        id: clipboardBanner
                        objectName: "clipboardBanner"
                        readonly property string link: Provider.clipboardSuggestion ? String(Provider.clipboardSuggestion) : ""
                        visible: link !== ""
                        tint: AppTheme.accent
                        iconName: "content_paste"
                        BannerTitle { text: S.clipboardDetected }
                        BannerText {
                            objectName: "link"
                            text: home.shortLink(clipboardBanner.link)
                            maximumLineCount: 1
                            wrapMode: Text.NoWrap
                        }
                        buttons: BannerButton {
                            objectName: "accept"
                            text: S.accept
                            // Which link it fetches, told after the word it shares with the URL box's button.
                            Accessible.name: text
                            Accessible.description: clipboardBanner.link
                            onClicked: {
                                downloadsTab.urlBox.text = clipboardBanner.link
                                Provider.acceptClipboardSuggestion()
                            }
                        }
                        onCloseClicked: Provider.dismissClipboardSuggestion()
                    }

                    Rectangle {
                        objectName: "fetchingIndicator"
                        visible: Provider.isFetching
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        Layout.topMargin: 8
                        implicitHeight: 44
                        radius: 12
                        color: AppTheme.card
                        Row {
                            anchors.left: parent.left
                            anchors.leftMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 10
                            BusyIndicator {
                                width: 22
                                height: 22
                                running: parent.visible
                                Material.accent: AppTheme.primary
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            Label {
                                objectName: "text"
                                anchors.verticalCenter: parent.verticalCenter
                                text: Provider.isFetchingFile ? S.fetchingFileInfo : S.fetchingInfo
                                color: AppTheme.textSecondary
                                font.pixelSize: 13
                            }
                        }
                    }

                    Banner {
                        id: loginBanner
                        objectName: "loginBanner"
                        readonly property string error: Provider.fetchError ? String(Provider.fetchError) : ""
                        visible: !!Provider.loginUrl
                        tint: AppTheme.error
                        iconName: "lock"
                        BannerText {
                            objectName: "text"
                            text: loginBanner.error !== "" ? loginBanner.error : S.loginNeededTitle
                            color: AppTheme.textPrimary
                            maximumLineCount: 3
                        }
                        Button {
                            objectName: "openBrowser"
                            Layout.fillWidth: true
                            Layout.topMargin: 6
                            implicitHeight: 38
                            topInset: 0
                            bottomInset: 0
                            enabled: typeof home.openBrowser === "function"
                            // Filled in both themes, so its white label always reads: the brand colour, or
                            // the flat dark fill of a button that cannot act (Material's own disabled fill
                            // is pale in the light theme).
                            background: Rectangle {
                                radius: 12
                                color: !parent.enabled ? AppTheme.disabledFill : parent.down ? AppTheme.primaryDark : AppTheme.primary
                            }
                            contentItem: IconText { iconName: "language"; iconSize: 16; text: S.loginNeededOpenBrowser; color: "white" }
                            Accessible.name: S.loginNeededOpenBrowser
                            FocusMark { controlRadius: 12 }
                            onClicked: home.openBrowserAt(String(Provider.loginUrl))
                        }
                        onCloseClicked: Provider.clearPreview()
                    }

                    Banner {
                        id: errorBanner
                        objectName: "errorBanner"
                        visible: !Provider.loginUrl && !!Provider.fetchError
                        tint: AppTheme.error
                        iconName: "error_outline"
                        BannerText {
                            objectName: "text"
                            text: Provider.fetchError ? String(Provider.fetchError) : ""
                            color: AppTheme.textPrimary
                            maximumLineCount: 2
                        }
                        onCloseClicked: Provider.clearPreview()
                    }

                    MediaPreviewCard {
                        id: previewCard
                        objectName: "previewCard"
                        visible: shown
                        url: home.urlText
                        onVisibleChanged: {
                            topArea.followPreview = visible
                            Qt.callLater(topArea.revealPreview)
                            if (!visible) Qt.callLater(home.focusBackFrom, previewCard)
                        }
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        Layout.topMargin: 8
                    }
                }
            }
            FocusInView { flickable: topArea }

            StackLayout {
                objectName: "tabs"
                currentIndex: home.tab
                Layout.fillWidth: true
                Layout.fillHeight: true

                DownloadsTab {
                    id: downloadsTab
                    objectName: "downloadsTab"
                    filter: home.filter
                    filterAction: function(f) { home.filter = f }
                    fetchAction: home.onFetch
                    taskDelegate: rowComponent
                }
                TorrentsTab {
                    id: torrentsTab
                    objectName: "torrentsTab"
                    torrentDelegate: torrentRowComponent
                    onRowRequested: home.tab = 1
                }
            }
        }

        RoundButton {
            id: addTorrentButton
            objectName: "addTorrentButton"
            visible: home.tab === 1
            width: 56
            height: 56
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 16
            highlighted: true
            Accessible.name: S.addTorrent
            Material.accent: AppTheme.primary
            contentItem: Icon { name: "add"; size: 24; color: "white"; horizontalAlignment: Text.AlignHCenter }
            // A plain disc over a soft offset one for its elevation: the style's disc is drawn
            // through a shadow effect, which the software renderer leaves out, and the button would
            // be a bare "+".
            background: Item {
                Rectangle {
                    width: parent.width
                    height: parent.height
                    y: 2
                    radius: width / 2
                    color: Qt.rgba(0, 0, 0, 0.22)
                }
                Rectangle {
                    objectName: "addTorrentDisc"
                    anchors.fill: parent
                    radius: width / 2
                    color: AppTheme.primary
                    border.width: 1
                    border.color: AppTheme.primaryDark
                    Rectangle {
                        anchors.fill: parent
                        radius: width / 2
                        color: "white"
                        opacity: addTorrentButton.down ? 0.2 : addTorrentButton.hovered ? 0.1 : 0
                    }
                }
            }
            FocusMark { controlRadius: 28 }
            ToolTip.visible: hovered
            ToolTip.text: S.addTorrent
            onClicked: torrentsTab.showAddSheet()
        }
    }

    // ---- footer: the status bar (Downloads only) and the bottom bar ----

    footer: Column {
        StatusBar {
            id: statusBar
            objectName: "statusBar"
            visible: home.tab === 0
            width: parent.width
        }
        Rectangle {
            id: bottomBar
            objectName: "bottomBar"
            width: parent.width
            height: 56
            color: AppTheme.surface
            Behavior on color { ColorAnimation { duration: 200 } }
            Rectangle { width: parent.width; height: 1; color: AppTheme.border }
            Row {
                anchors.fill: parent
                NavItem {
                    objectName: "navDownloads"
                    index: 0
                    label: S.downloads
                    iconName: "file_download"
                    count: home.activeCount
                }
                NavItem {
                    objectName: "navTorrents"
                    index: 1
                    label: S.torrents
                    iconName: "cloud_download"
                    count: Provider.torrents.count
                }
            }
        }
    }

    // A tab of the bottom bar: a page tab to a screen reader, checked while its page shows, its
    // badge's count told after its name.
    component NavItem: TabButton {
        id: nav
        property int index
        property string label
        property string iconName
        property int count
        readonly property bool current: home.tab === index
        readonly property color tint: current ? AppTheme.primary : AppTheme.textHint
        width: parent.width / 2
        height: parent.height
        padding: 0
        spacing: 0
        background: null
        // Its words as written (the style writes tab buttons in capitals).
        font.capitalization: Font.MixedCase
        autoExclusive: false
        checked: current
        onToggled: checked = Qt.binding(function() { return nav.current })
        Accessible.name: label
        Accessible.description: count !== 0 ? String(count) : ""
        onClicked: home.tab = index
        FocusMark { gap: -4 }
        contentItem: Column {
            spacing: 2
            topPadding: 8
            Item {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 24
                height: 24
                Icon {
                    anchors.centerIn: parent
                    name: nav.iconName
                    size: 24
                    color: nav.tint
                    opacity: nav.current ? 1 : 0.75
                }
                Rectangle {
                    objectName: "badge"
                    visible: nav.count !== 0
                    height: 14
                    width: Math.max(14, badgeText.implicitWidth + 6)
                    radius: 7
                    color: AppTheme.primary
                    x: parent.width + 6 - width
                    y: -4
                    Text {
                        id: badgeText
                        objectName: "badgeText"
                        anchors.centerIn: parent
                        text: nav.count
                        color: "white"
                        font.pixelSize: 9
                        font.bold: true
                    }
                }
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: nav.label
                color: nav.tint
                font.pixelSize: 12
                font.weight: nav.current ? Font.DemiBold : Font.Normal
            }
        }
    }

    Component {
        id: rowComponent
        DownloadRow { x: 12; width: ListView.view ? ListView.view.width - 24 : 0 }
    }
    Component {
        id: torrentRowComponent
        TorrentRow { x: 12; width: ListView.view ? ListView.view.width - 24 : 0 }
    }

    // ---- dialogs ----

    // Nothing downloaded is run: the file is shown in its folder, where the user decides.
    Dialog {
        id: installDialog
        objectName: "installDialog"
        anchors.centerIn: Overlay.overlay
        modal: true
        title: S.runInstallerConfirmTitle
        // As wide as its title in the system's font (DejaVu Sans, under an Arabic locale, draws the
        // French one wider than the usual width), so that the title is never cut.
        width: Math.min(Math.max(420, header.implicitWidth), home.width - 40)
        // Drawn as the row's dialogs are: the style's own panel leaves its middle unpainted with
        // the software renderer, and its dim is light in the dark theme.
        background: Rectangle { radius: 16; color: AppTheme.card }
        header: Label {
            text: installDialog.title
            textFormat: Text.PlainText
            padding: 20
            bottomPadding: 4
            font.pixelSize: 17
            font.weight: Font.DemiBold
            color: AppTheme.textPrimary
        }
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
        Label {
            width: installDialog.availableWidth
            text: S.runInstallerConfirmBody
            wrapMode: Text.Wrap
            color: AppTheme.textSecondary
        }
        footer: DialogButtonBox {
            background: Item {} // the panel shows through
            DialogButton { objectName: "cancel"; text: S.cancel; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            DialogButton { objectName: "run"; text: S.runInstaller; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: {
            const task = Provider.pendingInstaller
            if (!task || !task.filePath) return
            Home.showInstaller(task.filePath, home, function() { Provider.dismissInstaller() })
        }
    }

    Dialog {
        id: extensionDialog
        objectName: "extensionDialog"
        property string browser
        property string extensionId
        anchors.centerIn: Overlay.overlay
        modal: true
        closePolicy: Popup.NoAutoClose
        title: S.browserExtApproveTitle
        // As wide as its title, as the dialog above.
        width: Math.min(Math.max(460, header.implicitWidth), home.width - 40)
        // Drawn as the row's dialogs are: the style's own panel leaves its middle unpainted with
        // the software renderer, and its dim is light in the dark theme.
        background: Rectangle { radius: 16; color: AppTheme.card }
        header: Label {
            text: extensionDialog.title
            textFormat: Text.PlainText
            padding: 20
            bottomPadding: 4
            font.pixelSize: 17
            font.weight: Font.DemiBold
            color: AppTheme.textPrimary
        }
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
        Column {
            width: extensionDialog.availableWidth
            spacing: 10
            PlainLabel {
                width: parent.width
                text: S.browserExtApproveBody(extensionDialog.browser)
                wrapMode: Text.Wrap
                color: AppTheme.textSecondary
            }
            PlainLabel {
                objectName: "extensionId"
                width: parent.width
                text: extensionDialog.extensionId
                font.family: "monospace"
                font.pixelSize: 11
                color: AppTheme.textHint
                wrapMode: Text.WrapAnywhere
            }
        }
        footer: DialogButtonBox {
            background: Item {} // the panel shows through
            DialogButton { objectName: "deny"; text: S.browserExtDeny; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            DialogButton {
                objectName: "allow"
                text: S.browserExtApprove
                highlighted: true
                Material.accent: AppTheme.primary
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: { home.asking = false; Provider.approveExtension(extensionId) }
        onRejected: { home.asking = false; Provider.dismissPendingExtension() }
    }

    // Until the guide and the settings sheet are there: a note with the page's name.
    Dialog {
        id: standIn
        objectName: "standIn"
        function show(name) { title = name; open() }
        anchors.centerIn: Overlay.overlay
        width: 320
        Label { text: "Zorbel"; color: AppTheme.textSecondary }
        modal: true
        standardButtons: Dialog.Close
    }
}
