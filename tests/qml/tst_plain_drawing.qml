import QtQuick
import QtQuick.Controls
import QtTest
import Zorbel
import ZorbelTest

// Controls whose look the style draws through shader effects (shadows) vanish on Qt Quick's
// software renderer, which is what the tests run on offscreen and what the program picks on
// displays without direct rendering. These read their pixels, so they hold on either renderer.
ThemedPage {
    id: root
    width: 1000
    height: 900

    Component {
        id: sheetComponent
        SettingsSheet {}
    }
    Component {
        id: propComponent
        PropRow { x: 200; y: 300; width: 300; label: "URL"; value: "https://example.com/a.zip"; copyable: true }
    }
    Component {
        id: homeComponent
        HomeScreen { anchors.fill: parent; startWork: false }
    }

    TestCase {
        name: "PlainDrawing"
        when: windowShown

        function init() { TestSupport.reset() }
        function cleanupTestCase() { TestSupport.reset() }

        // The largest difference of the three channels, 0..255.
        function distance(a, b) {
            return Math.round(255 * Math.max(Math.abs(a.r - b.r), Math.abs(a.g - b.g), Math.abs(a.b - b.b)))
        }
        function pixelAt(image, item, within, x, y) {
            const p = item.mapToItem(within, x, y)
            return image.pixel(Math.round(p.x), Math.round(p.y))
        }

        function test_switchesShowTheirKnob_data() {
            return [ { tag: "dark on", light: false, on: true }, { tag: "dark off", light: false, on: false },
                     { tag: "light on", light: true, on: true }, { tag: "light off", light: true, on: false } ]
        }
        function test_switchesShowTheirKnob(data) {
            if (data.light) Provider.toggleTheme()
            Provider.setMinimizeToTray(data.on)
            const sheet = createTemporaryObject(sheetComponent, root)
            sheet.open()
            tryCompare(sheet, "opened", true)
            const control = findChild(findChild(sheet, "minimizeToTray"), "switch")
            verify(control, "the switch of the row")
            compare(control.checked, data.on)
            // Scrolled into view.
            const flick = findChild(sheet, "sheetFlickable")
            flick.contentY = Math.max(0, Math.min(control.mapToItem(flick.contentItem, 0, 0).y - 40,
                                                  flick.contentHeight - flick.height))
            const knob = findChild(control, "knob")
            const track = findChild(control, "track")
            verify(knob && track, "a knob and a track of its own")
            // The knob's side follows the state, as the reader's eye expects: on at the far end.
            const knobCentre = knob.x + knob.width / 2
            compare(knobCentre > track.width / 2, data.on !== control.mirrored)
            tryVerify(function() { return knob.x === (data.on ? track.width - knob.width : 0) }, 2000, "the knob has moved in")
            waitForRendering(control)
            // The window's picture: the sheet lies in the overlay, above the page.
            const image = grabImage(root)
            const onKnob = pixelAt(image, knob, root, knob.width / 2, knob.height / 2)
            // The track where the knob is not: the other end.
            const otherEnd = data.on ? 4 : track.width - 4
            const onTrack = pixelAt(image, track, root, otherEnd, track.height / 2)
            verify(distance(onKnob, onTrack) > 40,
                   "the knob stands out of the track: knob " + onKnob + ", track " + onTrack)
            if (data.on) verify(distance(onKnob, AppTheme.primary) < 12, "an on knob in the brand colour, got " + onKnob)
        }

        function test_theAddTorrentButtonIsADisc_data() {
            return [ { tag: "dark", light: false }, { tag: "light", light: true } ]
        }
        function test_theAddTorrentButtonIsADisc(data) {
            if (data.light) Provider.toggleTheme()
            const home = createTemporaryObject(homeComponent, root)
            home.tab = 1
            const button = findChild(home, "addTorrentButton")
            tryCompare(button, "visible", true)
            waitForRendering(button)
            const image = grabImage(root)
            // Inside the disc, above the "+": the brand colour, not the page behind it.
            const inside = pixelAt(image, button, root, button.width / 2, button.height * 0.2)
            verify(distance(inside, AppTheme.primary) < 12, "the disc is drawn, got " + inside)
            // Outside the disc, at its corner: the page.
            const corner = pixelAt(image, button, root, 1, 1)
            verify(distance(corner, AppTheme.bg) < 12, "a disc, not a square, got " + corner)
        }

        // A pressed tool button shades itself, faintly, within its own bounds: no circle spreading
        // over its neighbours, no light block.
        function test_aPressedToolButtonShadesOnlyItself_data() {
            return [ { tag: "copy button, dark", light: false, home: false },
                     { tag: "copy button, light", light: true, home: false },
                     { tag: "app bar button", light: false, home: true } ]
        }
        function test_aPressedToolButtonShadesOnlyItself(data) {
            if (data.light) Provider.toggleTheme()
            let button
            if (data.home) {
                const home = createTemporaryObject(homeComponent, root)
                button = findChild(home, "helpButton")
            } else {
                button = findChild(createTemporaryObject(propComponent, root), "copy")
            }
            verify(button, "the button")
            waitForRendering(button)
            // The page around the button, before the press.
            const before = grabImage(root)
            const around = [[-4, button.height / 2], [button.width + 4, button.height / 2],
                            [button.width / 2, -4], [button.width / 2, button.height + 4]]
            const was = around.map(function(p) { return pixelAt(before, button, root, p[0], p[1]) })
            // The shade is the button's own background (the style's ripple item, which grows over
            // time, is not there at all), drawn at once on the press: what the check reads is the
            // frame rendered after the pressed state.
            verify(button.background && button.background.objectName === "shade", "the button's own shade, not the style's ripple")
            mousePress(button)
            tryCompare(button, "down", true)
            tryVerify(function() { return button.background.color.a > 0.15 }, 5000, "the pressed shade")
            waitForRendering(button)
            const image = grabImage(root)
            for (let i = 0; i < around.length; ++i) {
                const now = pixelAt(image, button, root, around[i][0], around[i][1])
                verify(distance(now, was[i]) < 8, "nothing drawn outside the button at " + around[i] + ": " + was[i] + " -> " + now)
            }
            const inside = pixelAt(image, button, root, button.width / 2, 2)
            const page = pixelAt(before, button, root, button.width / 2, 2)
            verify(distance(inside, page) > 4, "a shade while pressed")
            verify(distance(inside, page) < 60, "a faint one, not a block: " + page + " -> " + inside)
            mouseRelease(button)
        }
    }
}
