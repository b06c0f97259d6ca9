import QtQuick
import QtTest
import Zorbel
import ZorbelTest

Item {
    id: root
    width: 420
    height: 320

    Component {
        id: splashScreen
        SplashScreen { anchors.fill: parent; holdMs: 1000000 }
    }

    TestCase {
        name: "Theme"
        when: windowShown

        function init() { TestSupport.reset() }
        function cleanupTestCase() { TestSupport.reset() }

        function pixelAt(item, x, y) { return grabImage(item).pixel(x, y) }

        function test_switchReColoursALiveScreen() {
            const screen = createTemporaryObject(splashScreen, root)
            waitForRendering(screen)
            verify(Qt.colorEqual(pixelAt(screen, 3, 3), "#071110"), "dark page background")
            Provider.toggleTheme()
            compare(Provider.isDark, false)
            compare(AppTheme.isDark, false)
            tryVerify(function() { return Qt.colorEqual(pixelAt(screen, 3, 3), "#f0f8f7") }, 3000,
                      "the same screen, re-coloured")
            Provider.toggleTheme()
            tryVerify(function() { return Qt.colorEqual(pixelAt(screen, 3, 3), "#071110") }, 3000)
        }

        function test_namedColoursFollowTheTheme() {
            verify(Qt.colorEqual(AppTheme.surface, "#0e1c1a"))
            const secondary = String(AppTheme.textSecondary) // copies, not references
            const hint = String(AppTheme.textHint)
            Provider.toggleTheme()
            verify(Qt.colorEqual(AppTheme.surface, "#ffffff"))
            verify(Qt.colorEqual(AppTheme.textSecondary, hint), "secondary and hint swap")
            verify(Qt.colorEqual(AppTheme.textHint, secondary))
            verify(Qt.colorEqual(AppTheme.primary, "#0d9488"), "fixed colours stay")
        }
    }
}
