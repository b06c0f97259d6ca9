import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zorbel

// The application shell. The window is created hidden; start-up sizes and shows it. Its content
// starts once the user interface is started (Shell.started): the normal screens (the splash, then
// the home screen), with the mini form shown in their place while it is on. The colours follow AppTheme; Arabic lays out right to left.
ApplicationWindow {
    id: root
    title: "Zorbel"
    visible: false

    Material.theme: AppTheme.isDark ? Material.Dark : Material.Light
    Material.primary: AppTheme.primary
    // The Material accent colours switches, sliders, focused fields and check boxes: the brand colour.
    Material.accent: AppTheme.primary
    Material.background: AppTheme.bg
    Material.foreground: AppTheme.textPrimary
    color: AppTheme.bg
    Behavior on color { ColorAnimation { duration: 200 } }

    // Every text comes from S; the shell's own locale stays English (United States).
    locale: Qt.locale("en_US")
    LayoutMirroring.enabled: S.isRtl
    LayoutMirroring.childrenInherit: true

    // The normal screens stay alive while the mini form is shown in their place: hidden, so they
    // come back as they were.
    Loader {
        id: home
        objectName: "home"
        anchors.fill: parent
        active: Shell.started
        visible: !MiniWindowService.visible
        enabled: visible
        sourceComponent: NormalScreens {}
    }

    Loader {
        id: mini
        objectName: "miniForm"
        anchors.fill: parent
        active: Shell.started && MiniWindowService.visible
        sourceComponent: miniForm
    }

    Component {
        id: miniForm
        MiniWindow { progress: MiniWindowService.progress }
    }

    SnackBar {}

    // Closing without a tray icon while downloads run: quit, or keep downloading minimised.
    CloseWithoutTrayDialog {
        id: closeWithoutTray
        onAnswered: quit => Shell.answerCloseWithoutTray(quit)
    }
    Connections {
        target: Shell
        ignoreUnknownSignals: true
        function onCloseWithoutTrayAsked() { closeWithoutTray.open() }
    }
}
