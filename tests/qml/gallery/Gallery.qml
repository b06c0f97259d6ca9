import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorbel

// The gallery's window: shows one page at a time with the main window's theme set-up and writing
// direction, so every screen and control can be rendered in both themes and both directions.
ApplicationWindow {
    id: window
    visible: true
    width: 860
    height: 600

    // "controls", "sheet", "splash", "mini", or a page of the lists, sheets and cards below.
    property string page: "controls"

    // The pages of the tabs, the torrent sheets and the preview card: file and settings.
    readonly property var screens: ({
        "home-empty": ["HomePage.qml", { variant: "empty" }],
        "home-empty-wide": ["HomePage.qml", { variant: "empty" }],
        "home-full": ["HomePage.qml", { variant: "full" }],
        "home-full-wide": ["HomePage.qml", { variant: "full" }],
        "home-torrents": ["HomePage.qml", { variant: "torrents" }],
        "home-preview": ["HomePage.qml", { variant: "preview" }],
        "home-install": ["HomePage.qml", { variant: "install" }],
        "home-extension": ["HomePage.qml", { variant: "extension" }],
        "home-close-no-tray": ["HomePage.qml", { variant: "close-no-tray" }],
        "downloads": ["DownloadsPage.qml", { variant: "list" }],
        "downloads-empty": ["DownloadsPage.qml", { variant: "empty" }],
        "downloads-nomatch": ["DownloadsPage.qml", { variant: "nomatch" }],
        "torrents-empty": ["TorrentsPage.qml", { sheet: "" }],
        "torrent-add": ["TorrentsPage.qml", { sheet: "add" }],
        "torrent-confirm": ["TorrentsPage.qml", { sheet: "confirm" }],
        "torrent-magnet": ["TorrentsPage.qml", { sheet: "magnet" }],
        "preview-youtube": ["PreviewPage.qml", { kind: "youtube" }],
        "preview-site": ["PreviewPage.qml", { kind: "site" }],
        "preview-direct": ["PreviewPage.qml", { kind: "direct" }],
        "focus-preview-direct": ["PreviewPage.qml", { kind: "direct", keyFocus: true }],
        "focus-preview-site": ["PreviewPage.qml", { kind: "site", keyFocus: true }],
        "focus-settings": ["SettingsPage.qml", { keyFocus: "preventDuplicates" }],
        "formats": ["PreviewPage.qml", { kind: "youtube", overlay: "formats" }],
        "formats-audio": ["PreviewPage.qml", { kind: "youtube", overlay: "formats", formatsTab: 2 }],
        "rename": ["PreviewPage.qml", { kind: "direct", overlay: "rename" }],
        "date-picker": ["PreviewPage.qml", { kind: "site", overlay: "date" }],
        "time-picker": ["PreviewPage.qml", { kind: "site", overlay: "time" }],
        "rows": ["DownloadRowsPage.qml", { opens: "" }],
        "row-menu": ["DownloadRowsPage.qml", { opens: "menu" }],
        "row-rename": ["DownloadRowsPage.qml", { opens: "rename" }],
        "row-delete": ["DownloadRowsPage.qml", { opens: "delete" }],
        "row-remove": ["DownloadRowsPage.qml", { opens: "remove" }],
        "row-properties": ["DownloadRowsPage.qml", { opens: "properties" }],
        "torrent-rows": ["TorrentRowsPage.qml", { opens: "" }],
        "torrent-row-menu": ["TorrentRowsPage.qml", { opens: "menu" }],
        "torrent-row-actions": ["TorrentRowsPage.qml", { opens: "actions" }],
        "torrent-row-properties": ["TorrentRowsPage.qml", { opens: "properties" }],
        "settings-1": ["SettingsPage.qml", { part: 0 }],
        "settings-2": ["SettingsPage.qml", { part: 1 }],
        "settings-3": ["SettingsPage.qml", { part: 2 }],
        "settings-4": ["SettingsPage.qml", { part: 3 }],
        "browser": ["BrowserPage.qml", {}],
        "browser-failed": ["BrowserPage.qml", { failed: true }],
        "settings-5": ["SettingsPage.qml", { part: 4 }],
        "settings-6": ["SettingsPage.qml", { part: 5 }],
        "settings-about": ["SettingsPage.qml", { about: true }],
        "guide": ["GuidePage.qml", { atEnd: false }],
        "guide-end": ["GuidePage.qml", { atEnd: true }],
        "long-rows": ["DownloadRowsPage.qml", { opens: "", longData: true }],
        "long-row-properties": ["DownloadRowsPage.qml", { opens: "properties", longData: true }],
        "long-row-delete": ["DownloadRowsPage.qml", { opens: "delete", longData: true }],
        "long-torrent-rows": ["TorrentRowsPage.qml", { opens: "", longData: true }],
        "long-torrent-properties": ["TorrentRowsPage.qml", { opens: "properties", longData: true }],
        "long-torrent-confirm": ["TorrentsPage.qml", { sheet: "long-confirm" }],
        "long-preview-direct": ["PreviewPage.qml", { kind: "longDirect" }],
        "long-preview-site": ["PreviewPage.qml", { kind: "longSite" }],
        "long-home": ["HomePage.qml", { variant: "long" }],
    })

    Material.theme: AppTheme.isDark ? Material.Dark : Material.Light
    Material.primary: AppTheme.primary
    Material.accent: AppTheme.primary
    Material.background: AppTheme.bg
    Material.foreground: AppTheme.textPrimary
    color: AppTheme.bg
    LayoutMirroring.enabled: S.isRtl
    LayoutMirroring.childrenInherit: true

    Loader {
        id: loader
        anchors.fill: parent
    }
    onPageChanged: {
        const screen = screens[page]
        if (screen) loader.setSource(screen[0], screen[1])
        else if (page === "") loader.source = ""
        else loader.source = page === "controls" ? "ControlsPage.qml"
                           : page === "sheet" ? "SheetPage.qml"
                           : page === "splash" ? "SplashPage.qml"
                           : "MiniPage.qml"
    }
    Component.onCompleted: pageChanged()

    SnackBar {}
}
