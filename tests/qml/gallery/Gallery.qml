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

    // "controls", "sheet", "splash" or "mini".
    property string page: "controls"

    Material.theme: AppTheme.isDark ? Material.Dark : Material.Light
    Material.primary: AppTheme.primary
    Material.accent: AppTheme.primary
    Material.background: AppTheme.bg
    Material.foreground: AppTheme.textPrimary
    color: AppTheme.bg
    LayoutMirroring.enabled: S.isRtl
    LayoutMirroring.childrenInherit: true

    Loader {
        anchors.fill: parent
        source: window.page === "controls" ? "ControlsPage.qml"
              : window.page === "sheet" ? "SheetPage.qml"
              : window.page === "splash" ? "SplashPage.qml"
              : "MiniPage.qml"
    }

    SnackBar {}
}
