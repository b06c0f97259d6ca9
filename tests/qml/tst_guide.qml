import QtQuick
import QtQuick.Controls
import QtTest
import Zorbel
import ZorbelTest

ThemedPage {
    id: root
    width: 860
    height: 600

    Component {
        id: normalComponent
        NormalScreens { anchors.fill: parent }
    }
    Component {
        id: guideComponent
        GuideScreen { anchors.fill: parent }
    }

    TestCase {
        name: "Guide"
        when: windowShown

        function init() { TestSupport.reset() }
        function cleanupTestCase() { TestSupport.reset() }

        function screens() {
            const s = createTemporaryObject(normalComponent, root)
            tryVerify(function() { return s.homeScreen !== null || (s.currentItem && s.currentItem.objectName === "guideScreen") }, 3000)
            return s
        }
        function guideShown(s) {
            tryVerify(function() { return s.currentItem && s.currentItem.objectName === "guideScreen" }, 3000, "the guide is on top")
            tryCompare(s, "busy", false)
            return s.currentItem
        }

        function test_firstStartOpensTheGuideInOnboardingOnce() {
            let s = screens()
            const guide = guideShown(s)
            compare(TestSupport.boolPref("zorbel_guide_seen"), true)
            compare(guide.onboarding, true)
            const gotIt = findChild(guide, "gotIt")
            verify(gotIt.visible)
            compare(gotIt.height, 50)
            compare(gotIt.width, guide.width - 32)
            mouseClick(gotIt)
            tryCompare(s, "depth", 1)
            tryCompare(s, "busy", false)
            verify(s.homeScreen)
            s.destroy()

            // The next start: the home screen only.
            s = screens()
            tryVerify(function() { return s.homeScreen !== null }, 3000)
            wait(100)
            compare(s.depth, 1)
        }

        function test_helpButtonOpensItWithoutTheButton() {
            TestSupport.setBoolPref("zorbel_guide_seen", true)
            const s = screens()
            tryVerify(function() { return s.homeScreen !== null }, 3000)
            tryCompare(s, "busy", false)
            mouseClick(findChild(s.homeScreen, "helpButton"))
            const guide = guideShown(s)
            compare(guide.onboarding, false)
            compare(findChild(guide, "gotIt").visible, false)
            compare(findChild(guide, "guideBar").title, "How to use")
            mouseClick(findChild(findChild(guide, "guideBar"), "back"))
            tryCompare(s, "depth", 1)
            tryCompare(s, "busy", false)

            // Escape closes it as well; on the home screen it does nothing.
            mouseClick(findChild(s.homeScreen, "helpButton"))
            guideShown(s)
            keyClick(Qt.Key_Escape)
            tryCompare(s, "depth", 1)
            tryCompare(s, "busy", false)
            keyClick(Qt.Key_Escape)
            compare(s.depth, 1)
            verify(s.homeScreen)
        }

        function test_sixNumberedCardsWithTheirOwnIcons_data() {
            return [ { tag: "en", lang: "en" }, { tag: "fr", lang: "fr" }, { tag: "ar", lang: "ar" } ]
        }
        function test_sixNumberedCardsWithTheirOwnIcons(data) {
            Provider.setLanguage(data.lang)
            const guide = createTemporaryObject(guideComponent, root)
            waitForRendering(guide)
            compare(findChild(guide, "guideTitle").text, S.guideTitle)
            compare(findChild(guide, "guideIntro").text, S.guideIntro)
            const sections = S.guideSections
            compare(sections.length, 6)
            const icons = []
            for (let n = 1; n <= 6; ++n) {
                const card = findChild(guide, "guideCard" + n)
                verify(card, "card " + n)
                compare(findChild(card, "cardNumber").text, String(n))
                compare(findChild(card, "cardTitle").text, sections[n - 1].title)
                compare(findChild(card, "cardText").text, sections[n - 1].body)
                icons.push(findChild(card, "cardIcon").name)
            }
            compare(icons, ["link", "smart_display", "public", "cyclone", "tune", "bolt"])
            compare(findChild(guide, "guideCard7"), null)
            compare(findChild(guide, "gotIt").visible, false, "not in onboarding")
            if (data.lang === "en") compare(sections[2].title, "Built-in browser")
        }
    }
}
