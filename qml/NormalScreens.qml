import QtQuick
import QtQuick.Controls
import Zorbel

// The normal screens of the window: the splash, replaced after its time by the home screen with a
// fade, so there is no way back to it. Pages of other screens (the guide, the in-app browser) go
// on top of the home screen. The in-app browser is one screen for the whole run, made on its first
// opening and kept (with its page, history and cookies) between openings.
StackView {
    id: stack
    objectName: "normalScreens"

    readonly property var homeScreen: currentItem && currentItem.objectName === "homeScreen" ? currentItem : null
    // What the home screen's buttons open, passed on to it.
    property var openGuide: function(onboarding, done) {
        const page = stack.push(guideComponent, { onboarding: onboarding })
        page.forceActiveFocus()
        page.closeRequested.connect(function() {
            if (stack.currentItem === page) stack.pop()
            if (typeof done === "function") done()
        })
    }
    property var openSettings: function() {
        settingsLoader.active = true
        settingsLoader.item.sheet.open()
    }
    // openBrowser(startUrl or none, done, options): done gets the pick {url, filename} or null.
    // options {homepage, desktopMode, rememberLast} stand in place of the stored settings.
    property var openBrowser: BrowserSession.available ? stack.showBrowser : null
    property var browserScreen: null

    // The home screen takes the splash's place at once and fades in by itself. (A StackView takes no
    // click or key while one of its transitions runs: with a transition here the home screen would
    // stand on screen, looking ready, and drop the clicks of its first moments, longer on a busy
    // machine.)
    function goHome() {
        if (stack.homeScreen) return
        stack.replace(stack.currentItem, homeComponent, {}, StackView.Immediate)
    }

    function showBrowser(startUrl, done, options) {
        if (!stack.browserScreen) {
            // The web module is loaded on the browser's first opening.
            const failure = BrowserSession.loadWeb()
            if (failure !== "") {
                Notices.show(failure, 8000)
                return
            }
            const component = Qt.createComponent("screens/InAppBrowserScreen.qml")
            if (component.status !== Component.Ready) {
                console.log("In-app browser failed to start: " + component.errorString())
                return
            }
            stack.browserScreen = component.createObject(browserLayer, { "anchors.fill": browserLayer })
        }
        const screen = stack.browserScreen
        if (screen.isOpen) return
        const settings = Provider.settings
        const o = options || {}
        const finish = function(pick) {
            screen.finished.disconnect(finish)
            if (stack.currentItem) stack.currentItem.forceActiveFocus()
            if (typeof done === "function") done(pick)
        }
        screen.finished.connect(finish)
        // Without options the stored settings; with options (the About card's {}) the browser's
        // defaults for what they leave out: desktop mode off, the last page remembered.
        const given = options !== undefined && options !== null
        screen.open({
            startUrl: startUrl,
            homepage: o.homepage !== undefined ? o.homepage : settings.browserHomepage,
            desktopMode: given ? o.desktopMode === true : settings.browserDesktopMode,
            rememberLast: given ? o.rememberLast !== false : settings.browserRememberLast
        })
        screen.forceActiveFocus()
    }

    // The browser's page: over the other screens, the whole window, while it is open. The screen
    // stays in it between openings.
    Item {
        id: browserLayer
        objectName: "browserLayer"
        anchors.fill: parent
        z: 10
        visible: stack.browserScreen !== null && stack.browserScreen.isOpen
        enabled: visible
    }

    initialItem: SplashScreen { onFinished: stack.goHome() }

    Component {
        id: homeComponent
        HomeScreen {
            openGuide: stack.openGuide
            openSettings: stack.openSettings
            openBrowser: stack.openBrowser
            opacity: 0
            NumberAnimation on opacity { objectName: "homeFadeIn"; to: 1; duration: 300; easing.type: Easing.InOutQuad }
        }
    }

    Component {
        id: guideComponent
        GuideScreen {}
    }

    // The settings, opened from the home screen's app bar: made on the first opening (not with the
    // window's first frame) and kept.
    Loader {
        id: settingsLoader
        objectName: "settingsLoader"
        active: false
        sourceComponent: Item {
            readonly property alias sheet: settingsSheet
            SettingsSheet { id: settingsSheet; openBrowser: stack.openBrowser }
        }
    }

    // Back (Escape) does nothing: the home screen is the first and only page.
    Keys.onEscapePressed: function(event) { event.accepted = true }
}
