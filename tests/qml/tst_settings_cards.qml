import QtQuick
import QtQuick.Controls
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
        name: "SettingsCards"
        when: windowShown

        function init() { TestSupport.reset() }
        function cleanupTestCase() { TestSupport.reset() }

        function openSheet(props) {
            const sheet = createTemporaryObject(sheetComponent, root, props || {})
            sheet.open()
            tryCompare(sheet, "opened", true)
            return sheet
        }
        function reopen(sheet) {
            sheet.close()
            tryCompare(sheet, "visible", false)
            sheet.open()
            tryCompare(sheet, "opened", true)
        }
        function tap(sheet, item) {
            verify(item, "the item exists")
            verify(item.visible, "the item is shown")
            const flick = findChild(sheet, "sheetFlickable")
            const y = item.mapToItem(flick.contentItem, 0, 0).y
            flick.contentY = Math.max(0, Math.min(y - 40, flick.contentHeight - flick.height))
            waitForRendering(flick)
            mouseClick(item)
        }
        function card(sheet) { return findChild(sheet, "extensionCard") }
        function statusText(sheet) { return findChild(card(sheet), "statusText").text }
        function about(sheet) { return findChild(sheet, "aboutCard") }

        // ---- the browser-extension card ----

        function test_bridgeSubtitleAndTheCardFollowTheSwitch() {
            const sheet = openSheet()
            const row = findChild(sheet, "browserIntegration")
            // On, and the bridge not listening: no port could be opened.
            compare(Provider.browserBridgePort, undefined)
            compare(findChild(row, "subtitle").text, "Unavailable — no local port could be opened")
            verify(card(sheet), "the card shows while the switch is on")
            compare(statusText(sheet), "Extension has not connected yet")

            // Started: the port it listens on (unless every port of its range is taken here).
            Provider.setBrowserIntegration(true)
            tryVerify(function() { return Provider.browserBridgePort !== undefined }, 3000)
            compare(findChild(row, "subtitle").text, "Ready on port " + Provider.browserBridgePort)

            tap(sheet, row)
            tryCompare(Provider.settings, "browserIntegration", false)
            tryCompare(findChild(row, "subtitle"), "text", S.browserIntegrationHint)
            tryVerify(function() { return card(sheet) === null }, 1000, "no card while off")
            compare(Provider.browserBridgePort, undefined)
        }

        function test_connectedFor180SecondsAfterTheLastContact() {
            TestSupport.bridgeContact("")
            const sheet = openSheet()
            compare(statusText(sheet), "Extension connected")
            compare(findChild(card(sheet), "statusIcon").name, "check_circle")
            TestSupport.bridgeContact("Chrome")
            compare(statusText(sheet), "Extension connected · Chrome")

            TestSupport.shiftClock(179000)
            Provider.setSoundNotif(false) // any notification rebuilds the line
            compare(statusText(sheet), "Extension connected · Chrome")
            TestSupport.shiftClock(2000)
            compare(statusText(sheet), "Extension connected · Chrome", "no timer rebuilds the line")
            Provider.setSoundNotif(false)
            compare(statusText(sheet), "Extension has not connected yet")
            compare(findChild(card(sheet), "statusIcon").name, "radio_button_unchecked")
            // A new contact makes it connected at once.
            TestSupport.bridgeContact("Edge <b>x</b>")
            compare(statusText(sheet), "Extension connected · Edge <b>x</b>")
            compare(findChild(card(sheet), "statusText").textFormat, Text.PlainText)
        }

        function test_stepsOnlyWithTheExtensionFolder() {
            let sheet = openSheet()
            compare(findChild(card(sheet), "extensionSteps"), null)
            verify(findChild(card(sheet), "noneAllowed").visible, "the list is still there")

            // Not connected when first shown: open.
            TestSupport.setExtensionFolder(true)
            reopen(sheet)
            let steps = findChild(card(sheet), "extensionSteps")
            verify(steps)
            compare(steps.expanded, true)
            tap(sheet, findChild(steps, "stepsHeader"))
            compare(steps.expanded, false)
            Provider.setSoundNotif(false)
            compare(findChild(card(sheet), "extensionSteps").expanded, false, "the user's state stays")
            tap(sheet, findChild(steps, "stepsHeader"))

            tap(sheet, findChild(steps, "openExtensionFolder"))
            compare(TestSupport.shellCalls(), ["openDirectory " + TestSupport.extensionFolder()])

            tap(sheet, findChild(steps, "copyEdge"))
            tryCompare(TestSupport, "lastNotice", "Copied. Paste it into your browser's address bar.")
            compare(Clipboard.text(), "edge://extensions")

            // A copy that finishes after the sheet closed shows nothing.
            Notices.hide()
            TestSupport.holdClipboard(true)
            tap(sheet, findChild(steps, "copyChrome"))
            sheet.close()
            tryCompare(sheet, "visible", false)
            TestSupport.releaseClipboard()
            wait(50)
            compare(Notices.currentText, "")

            // Connected when first shown: closed.
            TestSupport.holdClipboard(false)
            TestSupport.bridgeContact("Chrome")
            sheet.open()
            tryCompare(sheet, "opened", true)
            compare(findChild(card(sheet), "extensionSteps").expanded, false)
        }

        function test_allowedIdsSortedAndRevoked() {
            const b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
            const a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
            Provider.approveExtension(b)
            Provider.approveExtension(a)
            const sheet = openSheet()
            const list = findChild(card(sheet), "approvedList")
            compare(list.count, 2)
            compare(findChild(list.itemAt(0), "extensionId").text, a)
            compare(findChild(list.itemAt(1), "extensionId").text, b)
            compare(findChild(list.itemAt(0), "extensionId").font.family, "monospace")
            compare(findChild(card(sheet), "noneAllowed").visible, false)

            tap(sheet, findChild(list.itemAt(0), "revoke"))
            compare(Provider.approvedExtensions, [b])
            compare(list.count, 1)
            tap(sheet, findChild(list.itemAt(0), "revoke"))
            compare(list.count, 0)
            verify(findChild(card(sheet), "noneAllowed").visible)
            compare(findChild(card(sheet), "noneAllowed").text, "No extensions allowed yet")
        }

        // ---- the About card ----

        function test_aboutCheckFindsNothingOrAnUpdate() {
            const sheet = openSheet()
            compare(findChild(about(sheet), "versionText").text, "Version " + Home.appVersion())
            verify(Home.appVersion() !== "")
            const check = findChild(about(sheet), "checkButton")
            compare(findChild(about(sheet), "upToDate").visible, false)

            TestSupport.setUpdate([])
            tap(sheet, check)
            compare(about(sheet).checking, true)
            compare(check.enabled, false)
            compare(check.text, "Checking...")
            tryCompare(about(sheet), "checking", false)
            verify(findChild(about(sheet), "upToDate").visible)
            verify(check.visible)
            compare(check.text, "Check for updates")

            TestSupport.setUpdate(["2.1.0", "https://example.com/zorbel", true])
            tap(sheet, check)
            compare(findChild(about(sheet), "upToDate").visible, false, "a new check forgets the last answer")
            tryCompare(findChild(about(sheet), "updateLine"), "visible", true)
            compare(findChild(about(sheet), "updateLine").text, "Update available · v2.1.0")
            compare(check.visible, false)
            verify(findChild(about(sheet), "updateButton").visible)

            // Reopened: no update known.
            reopen(sheet)
            compare(findChild(about(sheet), "updateLine").visible, false)
            verify(findChild(about(sheet), "checkButton").visible)
        }

        function test_aboutFollowsTheUpdatersStages_data() {
            return [
                { tag: "idle", stage: "idle", received: 0, total: 0, button: "updateButton" },
                { tag: "downloading with a size", stage: "downloading", received: 1572864, total: 5242880,
                  text: "Downloading the update · 1.5 / 5.0 MB", bar: "stageBar" },
                { tag: "downloading without a size", stage: "downloading", received: 1572864, total: 0,
                  text: "Downloading the update", bar: "stageBarMoving" },
                { tag: "verifying", stage: "verifying", received: 10, total: 10, text: "Checking the file", bar: "stageBarMoving" },
                { tag: "ready", stage: "ready", received: 10, total: 10, text: "Opening the installer", bar: "stageBarMoving" },
                { tag: "failed", stage: "failed", received: 0, total: 0, failed: "Could not download the update",
                  button: "openPageButton" },
                { tag: "failed for want of space", stage: "failed", received: 0, total: 0, error: "no-space",
                  failed: "Not enough free space for the update", button: "openPageButton" },
            ]
        }
        function test_aboutFollowsTheUpdatersStages(data) {
            TestSupport.setUpdate(["2.1.0", "https://example.com/zorbel", true])
            const sheet = openSheet()
            tap(sheet, findChild(about(sheet), "checkButton"))
            tryCompare(findChild(about(sheet), "updateLine"), "visible", true)
            TestSupport.setUpdateProgress(data.stage, data.received, data.total, data.error || "")
            const a = about(sheet)
            compare(findChild(a, "stageText").visible, data.text !== undefined)
            if (data.text) compare(findChild(a, "stageText").text, data.text)
            for (const bar of ["stageBar", "stageBarMoving"])
                compare(findChild(a, bar).visible, data.bar === bar, bar)
            for (const button of ["updateButton", "openPageButton"])
                compare(findChild(a, button).visible, data.button === button, button)
            compare(findChild(a, "failedText").visible, !!data.failed)
            if (data.failed) compare(findChild(a, "failedText").text, data.failed)
        }

        function test_aFailedUpdateOpensTheDownloadPage_data() {
            return [
                { tag: "the run fails", hasSetup: true, pick: { url: TestSupport.slowFileUrl(), filename: "setup.zip" } },
                { tag: "no installer", hasSetup: false, pick: null },
            ]
        }
        function test_aFailedUpdateOpensTheDownloadPage(data) {
            const opened = []
            const sheet = openSheet({ openBrowser: function(url, done, options) {
                opened.push({ url: url, options: options })
                done(data.pick)
            } })
            TestSupport.setUpdate(["2.1.0", "https://example.com/zorbel", data.hasSetup])
            tap(sheet, findChild(about(sheet), "checkButton"))
            tryCompare(findChild(about(sheet), "updateLine"), "visible", true)
            tap(sheet, findChild(about(sheet), "updateButton"))
            tryCompare(opened, "length", 1)
            compare(opened[0].url, "https://example.com/zorbel")
            compare(opened[0].options.desktopMode, undefined, "the browser's defaults: desktop mode off")
            tryCompare(sheet, "visible", false)
            if (data.pick) tryCompare(Provider.tasks, "count", 1)
            else {
                wait(50)
                compare(Provider.tasks.count, 0, "closed without a pick: nothing starts")
            }
        }

        // The real check and updater against an https site of the test's own.
        function test_realUpdate_data() {
            return [ { tag: "the digest matches", right: true }, { tag: "the digest does not match", right: false } ]
        }
        function test_realUpdate(data) {
            TestSupport.serveUpdateSite("2.1.0", data.right)
            const opened = []
            const sheet = openSheet({ openBrowser: function(url, done, options) { opened.push(url); done(null) } })
            tap(sheet, findChild(about(sheet), "checkButton"))
            tryCompare(findChild(about(sheet), "updateLine"), "visible", true, 10000)
            compare(findChild(about(sheet), "updateLine").text, "Update available · v2.1.0")
            tap(sheet, findChild(about(sheet), "updateButton"))
            if (data.right) {
                tryVerify(function() { return Home.updateProgress.stage === "ready" }, 10000, "verified and handed over")
                compare(findChild(about(sheet), "stageText").text, "Opening the installer")
                compare(TestSupport.installersHandedOver(), 1)
                wait(50)
                compare(opened, [], "no download page")
            } else {
                tryCompare(opened, "length", 1, 10000)
                compare(opened[0], TestSupport.updatePageUrl())
                compare(Home.updateProgress.stage, "failed")
                compare(TestSupport.installersHandedOver(), 0)
                tryCompare(sheet, "visible", false)
            }
        }
    }
}
