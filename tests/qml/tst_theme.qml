import QtQuick
import QtTest
import Zorbel
import ZorbelTest

Item {
    id: root
    width: 420
    height: 320

    Component {
        id: page
        ThemedPage {
            anchors.fill: parent
            PropRow { y: 100; width: 300; label: "URL"; value: "https://example.com/a.zip" }
        }
    }
    Component {
        id: miniScreen
        MiniWindow {
            width: 320
            height: 120
            progress: ({ title: "a.zip", percent: 40, speed: "1 MB/s", paused: false, id: "task_1" })
        }
    }

    TestCase {
        name: "Theme"
        when: windowShown

        function init() { TestSupport.reset() }
        function cleanupTestCase() { TestSupport.reset() }

        function pixelAt(item, x, y) { return grabImage(item).pixel(x, y) }

        function test_switchReColoursALiveScreen_data() {
            return [
                { tag: "page background", screen: page, dark: "#071110", light: "#f0f8f7", x: 3, y: 3 },
                // The strip's box starts the header gradient at its left edge.
                { tag: "mini window", screen: miniScreen, dark: "#030808", light: "#d0ecec", x: 16, y: 60, near: true },
            ]
        }
        function test_switchReColoursALiveScreen(data) {
            const screen = createTemporaryObject(data.screen, root)
            waitForRendering(screen)
            const same = function(colour) {
                const p = pixelAt(screen, data.x, data.y)
                if (!data.near) return Qt.colorEqual(p, colour)
                const c = Qt.color(colour)
                return Math.abs(p.r - c.r) < 0.04 && Math.abs(p.g - c.g) < 0.04 && Math.abs(p.b - c.b) < 0.04
            }
            verify(same(data.dark), "dark")
            Provider.toggleTheme()
            compare(Provider.isDark, false)
            compare(AppTheme.isDark, false)
            tryVerify(function() { return same(data.light) }, 3000, "the same screen, re-coloured")
            Provider.toggleTheme()
            tryVerify(function() { return same(data.dark) }, 3000)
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
