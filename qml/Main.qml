import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import "screens"
import "mini"

// The application shell. The window is created hidden; start-up sizes and shows it. Its content
// starts once the user interface is started (app.started): the mini form while it is shown, the
// start screen otherwise. The colours follow the theme notifier; Arabic lays out right to left.
ApplicationWindow {
    id: root
    title: "Zorbel"
    visible: false

    readonly property var theme: themeNotifier.theme

    Material.theme: themeNotifier.isDark ? Material.Dark : Material.Light
    Material.primary: theme.primary
    Material.accent: theme.accent
    Material.background: theme.background
    Material.foreground: theme.text
    color: theme.background
    Behavior on color { ColorAnimation { duration: 200 } }

    // Every text comes from S; the shell's own locale stays English (United States).
    locale: Qt.locale("en_US")
    LayoutMirroring.enabled: S.isRtl
    LayoutMirroring.childrenInherit: true

    Loader {
        id: home
        objectName: "home"
        anchors.fill: parent
        active: app.started
        sourceComponent: miniWindow.visible ? miniForm : splash
    }

    Component {
        id: splash
        SplashScreen { theme: root.theme }
    }

    Component {
        id: miniForm
        MiniWindow {
            theme: root.theme
            progress: miniWindow.progress
        }
    }
}
