import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtWebChannel
import QtWebEngine
import Zorbel
import Zorbel.Web

// The in-app browser: a full page around one web view in which the user browses to a file or a
// video and hands it to Zorbel. It catches a click on a link to a downloadable file (page scripts,
// see web/browser_page_scripts.h), a navigation to such a file, a download the engine would start,
// and media the page loads (offered in a banner). Whichever the user takes, the site's cookies go
// into the cookie store, the screen closes and finished() gives {url, filename}; closed any other
// way it gives null.
//
// One screen serves every opening of a run (the window keeps it): its view, with the page,
// history, cookies and cache, survives closing, so a later opening without a start URL shows the
// page the user left. The page scripts are added once to each new view: at its creation, and again
// only to the new view that Retry makes.
Page {
    id: screen
    objectName: "inAppBrowser"

    // The opening ended: a pick {url, filename (null when the page proposed none)} or null.
    signal finished(var pick)

    // ---- the state of one opening ----
    property bool isOpen: false
    property string startUrl: ""
    property bool hasExplicitUrl: false
    property bool desktopMode: false
    // The last page URL that was not a file: its site gets the cookies, it is the remembered page.
    property string currentUrl: ""
    property string sniffedUrl: ""
    property bool handedOff: false
    property bool loading: true
    property bool ready: false
    property bool missing: false
    // The text of a start-up failure, or null.
    property var failureMessage: null
    // A page has loaded in the current view (a render process that ends before is a failed start).
    property bool loadedOnce: false
    property var profile: null

    readonly property var view: viewLoader.item
    readonly property bool canGoBack: view ? view.canGoBack : false
    readonly property bool canGoForward: view ? view.canGoForward : false
    readonly property alias addressField: address
    readonly property alias sink: sink

    // Starts an opening. options: {startUrl (a URL or none), homepage, desktopMode, rememberLast}.
    function open(options) {
        const o = options || {}
        const explicit = o.startUrl === undefined || o.startUrl === null ? "" : String(o.startUrl)
        screen.hasExplicitUrl = InAppBrowser.hasExplicitUrl(explicit)
        screen.startUrl = InAppBrowser.startUrl(explicit, o.homepage === undefined ? "" : String(o.homepage),
                                                o.rememberLast !== false)
        screen.desktopMode = !!o.desktopMode
        screen.currentUrl = screen.startUrl
        address.text = screen.startUrl
        screen.sniffedUrl = ""
        screen.handedOff = false
        screen.loading = true
        screen.isOpen = true
        init()
    }

    function init() {
        screen.ready = false
        if (InAppBrowser.engineMissing) {
            screen.missing = true
            return
        }
        screen.profile = InAppBrowser.profile()
        if (!screen.profile) {
            screen.failureMessage = InAppBrowser.profileError()
            console.log("In-app browser failed to start: " + screen.failureMessage)
            return
        }
        const fresh = !viewLoader.item
        if (fresh) {
            screen.loadedOnce = false
            viewLoader.active = true
        }
        if (!viewLoader.item) {
            screen.failureMessage = viewLoader.status === Loader.Error ? "The web view could not be created" : ""
            console.log("In-app browser failed to start: " + screen.failureMessage)
            return
        }
        screen.profile.httpUserAgent = InAppBrowser.userAgent(screen.desktopMode)
        if (screen.hasExplicitUrl || fresh) {
            viewLoader.item.url = screen.startUrl
        } else if (String(viewLoader.item.url) !== "") {
            // The view keeps the page the user left: the address bar and the cookies' site follow it.
            screen.currentUrl = String(viewLoader.item.url)
            address.text = screen.currentUrl
            screen.loading = viewLoader.item.loading
        }
        screen.ready = true
    }

    function retry() {
        screen.failureMessage = null
        screen.missing = false
        screen.ready = false
        viewLoader.active = false
        init()
    }

    function close(pick) {
        if (!screen.isOpen) return
        screen.isOpen = false
        screen.finished(pick === undefined ? null : pick)
    }

    function go() {
        const target = InAppBrowser.goTarget(address.text)
        if (target !== "" && screen.view) screen.view.url = target
    }

    function reload() {
        if (screen.view) screen.view.reload()
    }

    function toggleDesktopMode() {
        screen.desktopMode = !screen.desktopMode
        if (screen.isOpen) Provider.setBrowserDesktopMode(screen.desktopMode)
        if (screen.profile) screen.profile.httpUserAgent = InAppBrowser.userAgent(screen.desktopMode)
        if (screen.view) screen.view.reload()
    }

    // At most one hand-off per opening: the site's cookies first, then the pick.
    function handOff(url, name) {
        if (screen.handedOff || !screen.isOpen) return
        if (!InAppBrowser.isWebUrl(url)) return
        screen.handedOff = true
        captureCookies(function() {
            if (screen.isOpen) screen.close({ url: url, filename: name ? name : null })
        })
    }

    // The site's cookies: InAppBrowser hands over those of the profile's jar (HttpOnly ones too);
    // document.cookie of the page, read in the scripts' own world (it answers with JavaScript off),
    // stands in when the jar has none for the page.
    function captureCookies(done) {
        const url = screen.currentUrl
        const web = screen.view
        if (url === "" || !web) {
            done()
            return
        }
        web.runJavaScript("document.cookie", WebEngineScript.ApplicationWorld, function(result) {
            InAppBrowser.captureCookies(url, result)
            done()
        })
    }

    function addScripts(web) {
        const scripts = []
        for (const s of InAppBrowser.pageScripts()) {
            const script = WebEngine.script()
            script.name = s.name
            script.sourceCode = s.source
            script.injectionPoint = WebEngineScript.DocumentCreation
            script.worldId = WebEngineScript.ApplicationWorld
            script.runsOnSubFrames = false
            scripts.push(script)
        }
        web.userScripts.collection = scripts
    }

    function onNavigation(request) {
        if (!request.isMainFrame) return
        const url = String(request.url)
        if (!InAppBrowser.isWebUrl(url) || !InAppBrowser.isFileNavigation(url)) return
        // The file never loads in the view: it goes to Zorbel.
        request.reject()
        handOff(url, "")
    }

    function onUrlChange(url) {
        if (!screen.isOpen || url === "") return
        if (InAppBrowser.isFileNavigation(url)) {
            handOff(url, "")
            return
        }
        screen.currentUrl = url
        address.text = url
        screen.sniffedUrl = ""
    }

    function onLoading(info) {
        if (info.status === WebEngineView.LoadSucceededStatus) screen.loadedOnce = true
        if (!screen.isOpen) return
        screen.loading = info.status === WebEngineView.LoadStartedStatus
        if (info.status === WebEngineView.LoadSucceededStatus) {
            const url = screen.currentUrl
            captureCookies(function() { InAppBrowser.saveLastUrl(url) })
        }
    }

    background: Rectangle {
        color: AppTheme.bg
        Behavior on color { ColorAnimation { duration: 200 } }
    }

    BrowserMessageSink {
        id: sink
        objectName: "messageSink"
        WebChannel.id: "zorbelHost"
        onDownloadRequested: function(url, name) { screen.handOff(url, name) }
        onMediaSeen: function(url) { if (screen.isOpen) screen.sniffedUrl = url }
    }

    WebChannel {
        id: channel
        registeredObjects: [sink]
    }

    // Downloads the engine would start itself (a file sent as an attachment): never written by the
    // engine, handed to Zorbel instead.
    Connections {
        target: screen.profile
        ignoreUnknownSignals: true
        function onDownloadRequested(download) {
            const url = String(download.url)
            download.cancel()
            screen.handOff(url, "")
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // ---- top bar ----
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 52
            color: AppTheme.surface
            Behavior on color { ColorAnimation { duration: 200 } }

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 4
                spacing: 2

                BarButton {
                    objectName: "closeButton"
                    label: S.close
                    iconName: "close"
                    onClicked: screen.close(null)
                }

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 38
                    radius: 10
                    color: AppTheme.card
                    border.color: address.activeFocus ? AppTheme.primary : AppTheme.border
                    border.width: 1
                    // Addresses read left to right in every language.
                    LayoutMirroring.enabled: false
                    LayoutMirroring.childrenInherit: true

                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 10
                        anchors.rightMargin: 6
                        spacing: 6
                        // A padlock only for a page that came encrypted; a plain http page gets
                        // the crossed one, in the warning colour.
                        Icon {
                            objectName: "securityIcon"
                            readonly property string scheme: screen.currentUrl.split(":")[0].toLowerCase()
                            name: scheme === "https" ? "lock" : scheme === "http" ? "no_encryption" : "public"
                            size: 16
                            color: scheme === "http" ? AppTheme.warning : AppTheme.textHint
                        }
                        TextField {
                            id: address
                            objectName: "addressField"
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                            background: null
                            topPadding: 0
                            bottomPadding: 0
                            leftPadding: 0
                            rightPadding: 0
                            font.pixelSize: 13
                            color: AppTheme.textPrimary
                            horizontalAlignment: TextInput.AlignLeft
                            selectByMouse: true
                            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                            Accessible.name: S.propUrl
                            onAccepted: screen.go()
                        }
                    }
                }

                BarButton {
                    objectName: "desktopButton"
                    iconName: screen.desktopMode ? "computer" : "smartphone"
                    iconColor: screen.desktopMode ? AppTheme.primary : AppTheme.textSecondary
                    tip: S.browserDesktopMode
                    // A switch to a screen reader: on or off with the mode.
                    checkable: true
                    checked: screen.desktopMode
                    onToggled: checked = Qt.binding(function() { return screen.desktopMode })
                    onClicked: screen.toggleDesktopMode()
                }
                BarButton {
                    objectName: "reloadButton"
                    label: S.reload
                    iconName: "refresh"
                    onClicked: screen.reload()
                }
            }

            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: AppTheme.border
            }
        }

        // ---- the progress line ----
        Item {
            Layout.fillWidth: true
            implicitHeight: 2
            Rectangle {
                objectName: "progressLine"
                visible: screen.loading
                Accessible.role: Accessible.ProgressBar
                Accessible.name: S.progressName + " " + RowTexts.percent(screen.view ? screen.view.loadProgress : 0)
                height: parent.height
                width: parent.width * Math.max(0.05, screen.view ? screen.view.loadProgress / 100 : 0)
                color: AppTheme.primary
            }
        }

        // ---- the media banner ----
        Rectangle {
            id: banner
            objectName: "mediaBanner"
            visible: screen.sniffedUrl !== ""
            Layout.fillWidth: true
            Layout.margins: 8
            Layout.bottomMargin: 0
            implicitHeight: 44
            radius: 10
            color: Qt.rgba(AppTheme.success.r, AppTheme.success.g, AppTheme.success.b, AppTheme.isDark ? 0.16 : 0.14)
            border.color: Qt.rgba(AppTheme.success.r, AppTheme.success.g, AppTheme.success.b, 0.45)
            border.width: 1

            // The whole banner downloads the media: a button under its close button, reached by
            // Tab and pressed by Enter or Space, read as the banner's text.
            AbstractButton {
                id: bannerAction
                objectName: "mediaBannerAction"
                anchors.fill: parent
                background: null
                Accessible.role: Accessible.Button
                Accessible.name: S.downloadDetectedMedia
                FocusMark { controlRadius: banner.radius }
                onClicked: screen.handOff(screen.sniffedUrl, "")
            }

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 4
                spacing: 10
                Icon {
                    name: "download"
                    size: 20
                    color: AppTheme.success
                }
                Label {
                    objectName: "mediaBannerText"
                    Layout.fillWidth: true
                    text: S.downloadDetectedMedia
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: AppTheme.textPrimary
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
                BarButton {
                    objectName: "mediaBannerClose"
                    label: S.close
                    iconName: "close"
                    iconSize: 18
                    onClicked: screen.sniffedUrl = ""
                }
            }
        }

        // ---- the body ----
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: banner.visible ? 8 : 0

            Loader {
                id: viewLoader
                objectName: "viewLoader"
                anchors.fill: parent
                active: false
                visible: screen.ready && !screen.missing && screen.failureMessage === null
                sourceComponent: viewComponent
            }

            ColumnLayout {
                objectName: "missingView"
                visible: screen.missing
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 420)
                spacing: 14
                Icon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "public_off"
                    size: 48
                    color: AppTheme.textHint
                }
                Label {
                    Layout.fillWidth: true
                    text: S.webview2Missing
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: AppTheme.textPrimary
                    font.pixelSize: 15
                }
            }

            ColumnLayout {
                objectName: "failedView"
                visible: !screen.missing && screen.failureMessage !== null
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 460)
                spacing: 14
                Icon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "error_outline"
                    size: 48
                    color: AppTheme.error
                }
                Label {
                    Layout.fillWidth: true
                    text: S.browserStartFailed
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: AppTheme.textPrimary
                    font.pixelSize: 15
                }
                TextEdit {
                    objectName: "failureMessage"
                    Layout.fillWidth: true
                    text: screen.failureMessage === null ? "" : String(screen.failureMessage)
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: AppTheme.textSecondary
                    selectionColor: AppTheme.primary
                    font.pixelSize: 11
                }
                GradientButton {
                    objectName: "retryButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: S.retry
                    action: function() { screen.retry() }
                }
            }

            BusyIndicator {
                objectName: "spinner"
                anchors.centerIn: parent
                running: visible
                visible: !screen.ready && !screen.missing && screen.failureMessage === null
                Material.accent: AppTheme.primary
            }
        }

        // ---- the bottom bar ----
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 44
            color: AppTheme.surface
            Behavior on color { ColorAnimation { duration: 200 } }
            Rectangle {
                anchors.top: parent.top
                width: parent.width
                height: 1
                color: AppTheme.border
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 8
                BarButton {
                    objectName: "backButton"
                    label: S.back
                    iconName: "arrow_back"
                    iconMirror: true
                    iconColor: screen.canGoBack ? AppTheme.textSecondary : AppTheme.textHint
                    // Off where there is no page to go back to: Tab passes it by.
                    enabled: screen.canGoBack
                    onClicked: if (screen.view) screen.view.goBack()
                }
                BarButton {
                    objectName: "forwardButton"
                    label: S.forward
                    iconName: "arrow_forward"
                    iconMirror: true
                    iconColor: screen.canGoForward ? AppTheme.textSecondary : AppTheme.textHint
                    enabled: screen.canGoForward
                    onClicked: if (screen.view) screen.view.goForward()
                }
                Item { Layout.fillWidth: true }
            }
        }
    }

    Component {
        id: viewComponent
        WebEngineView {
            id: web
            objectName: "webView"
            profile: screen.profile
            webChannel: channel
            webChannelWorld: WebEngineScript.ApplicationWorld
            settings.javascriptEnabled: Provider.settings.browserJavaScript
            settings.localContentCanAccessFileUrls: false
            Component.onCompleted: screen.addScripts(web)
            onNavigationRequested: function(request) { screen.onNavigation(request) }
            onUrlChanged: screen.onUrlChange(String(web.url))
            onLoadingChanged: function(info) { screen.onLoading(info) }
            // A window the user asked for opens in this view; other pop-ups are dropped.
            onNewWindowRequested: function(request) {
                const url = String(request.requestedUrl)
                if (request.userInitiated && InAppBrowser.isWebUrl(url)) web.url = url
            }
            onRenderProcessTerminated: function(status, exitCode) {
                if (screen.loadedOnce || status === WebEngineView.NormalTerminationStatus) return
                screen.ready = false
                screen.failureMessage = "The page process ended (status " + status + ", exit code " + exitCode + ")"
                console.log("In-app browser failed to start: " + screen.failureMessage)
            }
        }
    }

    component BarButton: FlatToolButton {
        property string iconName
        property string tip
        // What a screen reader says for a button without a tooltip.
        property string label
        property color iconColor: AppTheme.textSecondary
        property int iconSize: 20
        property bool iconMirror: false
        implicitWidth: 40
        implicitHeight: 40
        contentItem: Icon { name: parent.iconName; size: parent.iconSize; color: parent.iconColor; mirror: parent.iconMirror }
        ToolTip.visible: hovered && tip !== ""
        ToolTip.text: tip
        ToolTip.delay: 500
        // No text of its own: a screen reader gets the tooltip, else its label.
        Accessible.name: tip !== "" ? tip : label
    }
}
