import QtQuick
import QtTest
import Zorbel
import ZorbelTest

ThemedPage {
    id: root
    width: 860
    height: 900

    Component {
        id: sheetComponent
        SettingsSheet {}
    }

    TestCase {
        name: "Settings"
        when: windowShown

        function init() {
            TestSupport.reset()
            Provider.setMaxConcurrent(3)
            Provider.setProxy("")
            Provider.setSpeedTestUrl("")
            Provider.setBrowserHomepage("")
            Provider.setAutoRetry(true)
            Provider.setSoundNotif(false)
            Provider.setBrowserJavaScript(true)
        }
        function cleanupTestCase() { init() }

        function openSheet() {
            const sheet = createTemporaryObject(sheetComponent, root)
            sheet.open()
            tryCompare(sheet, "opened", true)
            return sheet
        }
        // Scrolls the sheet until the item is in view, then taps it.
        function tap(sheet, item) {
            verify(item, "the item exists")
            const flick = findChild(sheet, "sheetFlickable")
            const y = item.mapToItem(flick.contentItem, 0, 0).y
            flick.contentY = Math.max(0, Math.min(y - 40, flick.contentHeight - flick.height))
            waitForRendering(flick)
            mouseClick(item)
        }
        function reopen(sheet) {
            sheet.close()
            tryCompare(sheet, "visible", false)
            sheet.destroy()
            return openSheet()
        }

        // On a wide window the sheet keeps to the width of the home screen's content, centred.
        function test_theSheetKeepsToTheContentWidth_data() {
            return [ { tag: "860", window: 860, width: 860 }, { tag: "1920", window: 1920, width: 1100 } ]
        }
        function test_theSheetKeepsToTheContentWidth(data) {
            root.width = data.window
            const sheet = openSheet()
            compare(sheet.width, data.width)
            const at = sheet.contentItem.mapToItem(root, 0, 0)
            compare(Math.round(at.x), (data.window - data.width) / 2)
            compare(findChild(sheet, "title").text, "Settings")
            root.width = 860
        }

        function test_sliderShowsTheClampedValueAndStoresOneToFive() {
            Provider.setMaxConcurrent(7)
            let sheet = openSheet()
            const slider = findChild(sheet, "concurrentSlider")
            compare(slider.value, 5)
            compare(findChild(sheet, "concurrentNumber").text, "7")
            compare(findChild(sheet, "filesCount").text, "7 files")
            for (const n of [1, 2, 5]) {
                slider.value = n
                slider.moved()
                compare(Provider.settings.maxConcurrent, n)
            }
            slider.value = 2
            slider.moved()
            sheet = reopen(sheet)
            compare(findChild(sheet, "concurrentSlider").value, 2)
            compare(findChild(sheet, "concurrentNumber").text, "2")

            const connections = findChild(sheet, "connectionsSlider")
            connections.value = 12
            connections.moved()
            compare(Provider.settings.connectionsPerDownload, 12)
            compare(findChild(sheet, "connectionsNumber").text, "12")
        }

        function test_switchRowsStoreAndShowAgain() {
            let sheet = openSheet()
            tap(sheet, findChild(sheet, "soundNotif"))
            compare(Provider.settings.soundNotif, true)
            tap(sheet, findChild(sheet, "autoRetry"))
            compare(Provider.settings.autoRetry, false)
            compare(findChild(findChild(sheet, "autoRetry"), "subtitle").text, "max 3×")
            sheet = reopen(sheet)
            compare(findChild(findChild(sheet, "soundNotif"), "switch").checked, true)
            compare(findChild(findChild(sheet, "autoRetry"), "switch").checked, false)
            const js = findChild(sheet, "browserJavaScript")
            tap(sheet, js)
            compare(Provider.settings.browserJavaScript, false)
            compare(js.checked, false)
        }

        function test_themeSwitchIsOnInLight() {
            const sheet = openSheet()
            const sw = findChild(sheet, "themeSwitch")
            compare(sw.checked, false)
            compare(findChild(sheet, "themeText").text, "Dark")
            tap(sheet, sw)
            compare(Provider.settings.isDark, false)
            compare(sw.checked, true)
            compare(findChild(sheet, "themeText").text, "Light")
        }

        function test_proxyApplyTrimsAndCancelClears() {
            const sheet = openSheet()
            const field = findChild(sheet, "proxyField")
            const cancel = findChild(sheet, "proxyCancel")
            verify(!cancel.visible)
            tap(sheet, field)
            verify(sheet.editingProxy)
            field.text = "  http://127.0.0.1:8080  "
            tap(sheet, findChild(sheet, "proxyApply"))
            compare(Provider.settings.proxyAddress, "http://127.0.0.1:8080")
            compare(field.text, "http://127.0.0.1:8080")
            verify(!sheet.editingProxy)
            verify(cancel.visible)
            tap(sheet, cancel)
            compare(Provider.settings.proxyAddress, "")
            compare(field.text, "")
            verify(!cancel.visible)
        }

        function test_homePageGetsASchemeOrTheDefault() {
            const sheet = openSheet()
            const field = findChild(sheet, "homeField")
            const defaultPage = Provider.settings.browserHomepage
            verify(defaultPage.startsWith("https://"))
            tap(sheet, field)
            field.text = "  example.org/start "
            tap(sheet, findChild(sheet, "homeSave"))
            compare(Provider.settings.browserHomepage, "https://example.org/start")
            compare(field.text, "https://example.org/start")
            tap(sheet, field)
            field.text = ""
            tap(sheet, findChild(sheet, "homeSave"))
            compare(Provider.settings.browserHomepage, defaultPage)
            compare(field.text, defaultPage)
        }

        function test_speedTestShowsTestingThenItsResult() {
            const sheet = openSheet()
            const chip = findChild(sheet, "speedResult")
            // No URL: no request and no chip.
            tap(sheet, findChild(sheet, "speedTestButton"))
            tryCompare(sheet, "speedTesting", false)
            verify(!chip.visible)

            findChild(sheet, "speedField").text = TestSupport.slowFileUrl()
            tap(sheet, findChild(sheet, "speedTestButton"))
            compare(Provider.settings.speedTestUrl, TestSupport.slowFileUrl())
            verify(findChild(sheet, "speedRunning").visible)
            compare(sheet.speedResult, "Testing...")
            verify(!findChild(sheet, "speedTestButton").visible)
            tryCompare(sheet, "speedTesting", false, 10000)
            verify(chip.visible)
            verify(chip.text !== "" && chip.text !== "Testing...")
        }

        function test_aRunningSpeedTestShowsHowFarItHasCome() {
            const sheet = openSheet()
            const bar = findChild(sheet, "speedProgress")
            findChild(sheet, "speedField").text = TestSupport.slowBodyUrl()
            TestSupport.holdSlowBody(true)
            tap(sheet, findChild(sheet, "speedTestButton"))
            verify(bar.visible)
            // The bar fills as the body comes in, before the test ends: a quarter of the body
            // comes, then the server holds the rest until the bar has shown it.
            tryVerify(function() { return bar.value > 0 && bar.value < 1 && sheet.speedTesting }, 10000,
                      "the bar stayed at " + bar.value)
            const partway = bar.value
            TestSupport.holdSlowBody(false)
            tryVerify(function() { return bar.value > partway || !sheet.speedTesting }, 10000)
            tryCompare(sheet, "speedTesting", false, 10000)
            verify(!bar.visible)
            compare(Provider.speedTestProgress, -1)
            verify(findChild(sheet, "speedResult").text.indexOf("B/s") > 0, findChild(sheet, "speedResult").text)
        }

        function test_speedTestResultAfterCloseIsDropped() {
            const sheet = openSheet()
            findChild(sheet, "speedField").text = TestSupport.slowFileUrl()
            tap(sheet, findChild(sheet, "speedTestButton"))
            sheet.close()
            tryCompare(sheet, "visible", false)
            wait(1500) // the slow file answers within this time
            compare(sheet.speedResult, "Testing...")
            compare(sheet.speedTesting, true)
            compare(Provider.settings.speedTestUrl, TestSupport.slowFileUrl(), "the URL stays stored")
        }

        function test_folderPickerStoresOnlyAChosenFolder() {
            const before = Provider.settings.downloadDir
            let sheet = openSheet()
            TestSupport.setPickerAnswer("")
            tap(sheet, findChild(sheet, "changeFolder"))
            tryVerify(function() { return TestSupport.picks() === 1 })
            compare(TestSupport.pickerStartFolder(), before, "the picker opens in the current folder")
            wait(20)
            compare(Provider.settings.downloadDir, before)

            TestSupport.makeFile("chosen/kept.txt")
            TestSupport.setPickerAnswer(before + "/chosen")
            tap(sheet, findChild(sheet, "changeFolder"))
            tryVerify(function() { return Provider.settings.downloadDir === before + "/chosen" })
            compare(findChild(sheet, "downloadDir").text, before + "/chosen")
            tap(sheet, findChild(sheet, "changeFolder"))
            tryVerify(function() { return TestSupport.picks() === 3 })
            compare(TestSupport.pickerStartFolder(), before + "/chosen", "and in the newly chosen one the next time")

            // A folder chosen after the sheet closed is not stored.
            tap(sheet, findChild(sheet, "changeFolder"))
            sheet.close()
            TestSupport.setPickerAnswer(before + "/late")
            wait(50)
            compare(Provider.settings.downloadDir, before + "/chosen")
            Provider.setDownloadDir(before)
        }

        function test_clearBrowsingDataRunsInOrder() {
            const sheet = openSheet()
            TestSupport.holdBrowserClear(true)
            tap(sheet, findChild(sheet, "clearBrowsingData"))
            compare(TestSupport.browserClears(), 1)
            wait(20)
            compare(Notices.currentText, "", "no notice before the session is cleared")
            TestSupport.releaseBrowserClear()
            tryCompare(TestSupport, "lastNotice", "Browsing data cleared")
        }

        function test_linksOpenTheBuildAddresses() {
            const sheet = openSheet()
            tap(sheet, findChild(sheet, "contactEmail"))
            tap(sheet, findChild(sheet, "legalTerms"))
            Provider.setLanguage("fr")
            tap(sheet, findChild(sheet, "legalPrivacy"))
            Provider.setLanguage("ar")
            tap(sheet, findChild(sheet, "otherProducts"))
            const opened = TestSupport.openedLinks()
            compare(opened.length, 4)
            verify(opened[0].startsWith("mailto:"))
            verify(opened[0].endsWith("?subject=%5BZorbel+%C2%B7+Windows%5D+"))
            verify(opened[1].endsWith("/legal/terms") && !opened[1].includes("/fr/") && !opened[1].includes("/ar/"))
            verify(opened[2].endsWith("/fr/legal/privacy"))
            verify(opened[3].endsWith("/ar/"))
        }

        function test_languageRelabelsAllButTheLanguageButtons() {
            const sheet = openSheet()
            compare(findChild(sheet, "title").text, "Settings")
            tap(sheet, findChild(sheet, "lang_fr"))
            compare(Provider.settings.language, "fr")
            compare(findChild(sheet, "title").text, S.settings)
            verify(S.settings !== "Settings")
            verify(findChild(sheet, "lang_fr").chosen)
            compare(findChild(sheet, "lang_ar").text, "العربية")
            compare(findChild(sheet, "lang_en").text, "English")
            compare(findChild(sheet, "lang_fr").text, "Français")
            compare(findChild(sheet, "filesCount").text, S.filesCount(3))
        }

        function test_bridgeRowSubtitleFollowsTheSwitch() {
            const sheet = openSheet()
            const row = findChild(sheet, "browserIntegration")
            Provider.setBrowserIntegration(false)
            tryCompare(findChild(row, "subtitle"), "text", S.browserIntegrationHint)
        }
    }
}
