import QtQuick
import QtQuick.Controls
import Zorbel

// The normal screens of the window: the splash, replaced after its time by the home screen with a
// fade, so there is no way back to it. Pages of other screens (the guide, the in-app browser) go
// on top of the home screen.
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
    property var openSettings: function() { settingsSheet.open() }
    property var openBrowser: null

    function goHome() {
        if (stack.homeScreen) return
        stack.replace(stack.currentItem, homeComponent, {}, StackView.Transition)
    }

    initialItem: SplashScreen { onFinished: stack.goHome() }

    Component {
        id: homeComponent
        HomeScreen {
            openGuide: stack.openGuide
            openSettings: stack.openSettings
            openBrowser: stack.openBrowser
        }
    }

    Component {
        id: guideComponent
        GuideScreen {}
    }

    replaceEnter: Transition {
        OpacityAnimator { from: 0; to: 1; duration: 300; easing.type: Easing.InOutQuad }
    }
    replaceExit: Transition {
        PauseAnimation { duration: 300 }
    }

    // The settings, opened from the home screen's app bar.
    SettingsSheet { id: settingsSheet; openBrowser: stack.openBrowser }

    // Back (Escape) does nothing: the home screen is the first and only page.
    Keys.onEscapePressed: function(event) { event.accepted = true }
}
