import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorbel

// The theme and writing direction of the window, for content hosted outside the main window (the
// QML tests and the gallery): the Material set-up the main window makes, the page background, and
// mirroring in Arabic.
Rectangle {
    Material.theme: AppTheme.isDark ? Material.Dark : Material.Light
    Material.primary: AppTheme.primary
    Material.accent: AppTheme.primary
    Material.background: AppTheme.bg
    Material.foreground: AppTheme.textPrimary
    LayoutMirroring.enabled: S.isRtl
    LayoutMirroring.childrenInherit: true
    color: AppTheme.bg
}
