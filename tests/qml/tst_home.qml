import QtQuick
import QtQuick.Controls
import QtTest
import Zorbel
import ZorbelTest

ThemedPage {
    id: root
    width: 1000
    height: 700

    Component {
        id: homeComponent
        HomeScreen { anchors.fill: parent; startWork: false }
    }
    Component {
        id: smallHomeComponent
        HomeScreen { width: 700; height: 500; startWork: false }
    }
    Component {
        id: sheetSpy
        SignalSpy { signalName: "sheetShown" }
    }
    Component {
        id: normalComponent
        NormalScreens { anchors.fill: parent }
    }

    TestCase {
        name: "Home"
        when: windowShown

        function init() { TestSupport.reset(); root.width = 1000 }
        function cleanupTestCase() { TestSupport.reset() }

        function makeHome(props) {
            const home = createTemporaryObject(homeComponent, root, props || {})
            waitForRendering(home)
            return home
        }
        // The provider's state, then the frame that shows it.
        function setState(home, state) {
            TestSupport.setHomeState(state)
            waitForRendering(home)
        }
        function banner(home, name) { return findChild(home, name) }
        function bannerText(home, name) { return findChild(banner(home, name), "text").text }

        function test_bannersFollowTheProvider_data() {
            return [
                { tag: "installer", state: { installer: "/tmp/setup.deb" }, shown: ["installBanner"],
                  text: ["installBanner", "App downloaded — ready to install"] },
                { tag: "clipboard of 50", state: { clipboardSuggestion: "https://example.com/" + "a".repeat(30) },
                  shown: ["clipboardBanner"], link: "https://example.com/" + "a".repeat(30) },
                { tag: "clipboard of 51", state: { clipboardSuggestion: "https://example.com/" + "a".repeat(31) },
                  shown: ["clipboardBanner"], link: ("https://example.com/" + "a".repeat(31)).substring(0, 47) + "..." },
                { tag: "fetching a file", state: { isFetching: true, isFetchingFile: true }, shown: ["fetchingIndicator"],
                  text: ["fetchingIndicator", "Fetching file info..."] },
                { tag: "fetching a page", state: { isFetching: true }, shown: ["fetchingIndicator"],
                  text: ["fetchingIndicator", "Fetching video info..."] },
                { tag: "sign-in with an error", state: { loginUrl: "https://example.com/login", fetchError: "Members only <b>x</b>" },
                  shown: ["loginBanner"], text: ["loginBanner", "Members only <b>x</b>"] },
                { tag: "sign-in without an error", state: { loginUrl: "https://example.com/login" }, shown: ["loginBanner"],
                  text: ["loginBanner", "This site requires you to sign in for the download to work"] },
                { tag: "error only", state: { fetchError: "Could not reach the site" }, shown: ["errorBanner"],
                  text: ["errorBanner", "Could not reach the site"] },
                { tag: "nothing", state: {}, shown: [] },
            ]
        }
        function test_bannersFollowTheProvider(data) {
            const home = makeHome()
            TestSupport.setHomeState(data.state)
            for (const name of ["installBanner", "updateBanner", "clipboardBanner", "fetchingIndicator", "loginBanner", "errorBanner"])
                compare(banner(home, name).visible, data.shown.indexOf(name) >= 0, name)
            if (data.text) compare(bannerText(home, data.text[0]), data.text[1])
            if (data.link !== undefined) {
                compare(findChild(banner(home, "clipboardBanner"), "link").text, data.link)
                compare(findChild(banner(home, "clipboardBanner"), "link").textFormat, Text.PlainText)
            }
        }

        // The name and the line under it stand beside the logo in either direction: the text ends
        // next to the logo, not beside the help button.
        function test_theNameStandsBesideTheLogo_data() {
            return [ { tag: "en", lang: "en" }, { tag: "ar", lang: "ar" } ]
        }
        function test_theNameStandsBesideTheLogo(data) {
            Provider.setLanguage(data.lang)
            const home = makeHome()
            const logo = findChild(home, "activeDot").parent
            for (const name of ["appName", "subtitle"]) {
                const label = findChild(home, name)
                const box = label.mapToItem(home, 0, 0)
                const logoBox = logo.mapToItem(home, 0, 0)
                // Where the words are drawn inside the label.
                const start = box.x + (label.effectiveHorizontalAlignment === Text.AlignRight ? label.width - label.contentWidth : 0)
                const gap = data.lang === "ar" ? logoBox.x - (start + label.contentWidth) : start - (logoBox.x + logo.width)
                verify(gap >= 0 && gap < 20, name + " is " + gap + " px from the logo")
            }
            Provider.setLanguage("en")
        }

        // The sign-in button is filled in both themes, so its white label reads: the brand colour,
        // or without a browser the flat dark fill of a button that cannot act.
        function test_theSignInButtonIsFilledInBothThemes_data() {
            return [ { tag: "dark", light: false, browser: true, fill: "primary" },
                     { tag: "light", light: true, browser: true, fill: "primary" },
                     { tag: "dark, no browser", light: false, browser: false, fill: "disabledFill" },
                     { tag: "light, no browser", light: true, browser: false, fill: "disabledFill" } ]
        }
        function test_theSignInButtonIsFilledInBothThemes(data) {
            if (data.light) Provider.toggleTheme()
            const home = makeHome(data.browser ? { openBrowser: function() {} } : {})
            setState(home, { loginUrl: "https://example.com/login" })
            const button = findChild(banner(home, "loginBanner"), "openBrowser")
            compare(button.enabled, data.browser)
            tryVerify(function() { return button.width > 100 && button.height === 38 }, 3000, "laid out")
            waitForRendering(button)
            // Read from the whole screen (a grab of the button alone is cut from the wrong place).
            const at = button.mapToItem(home, 8, button.height / 2)
            let fill
            tryVerify(function() {
                fill = grabImage(home).pixel(at.x, at.y)
                return Qt.colorEqual(fill, AppTheme[data.fill])
            }, 3000, "the fill")
            if (data.light) Provider.toggleTheme()
        }

        function test_clipboardAcceptPutsTheWholeLinkInTheBox() {
            const home = makeHome()
            const link = TestSupport.origin + "/files/" + "b".repeat(60) + ".zip"
            setState(home, { clipboardSuggestion: link })
            mouseClick(findChild(banner(home, "clipboardBanner"), "accept"))
            compare(home.urlBox.text, link)
            tryCompare(banner(home, "clipboardBanner"), "visible", false)
        }

        // The home screen's questions are drawn as the other dialogs: on the card's panel (the
        // style's own leaves its middle unpainted with the software renderer), the longest
        // (French) title whole inside it, and a title wider than the usual width in the system's
        // font (DejaVu Sans under an Arabic system locale draws the French one so) as well.
        function test_homeDialogsAreDrawnOnTheCardsPanel_data() {
            return [{ tag: "install", dialog: "installDialog" }, { tag: "extension", dialog: "extensionDialog" }]
        }
        function test_homeDialogsAreDrawnOnTheCardsPanel(data) {
            Provider.setLanguage("fr")
            const home = makeHome()
            const dialog = home[data.dialog]
            dialog.open()
            tryCompare(dialog, "opened", true)
            verify(Qt.colorEqual(dialog.background.color, AppTheme.card), "panel " + dialog.background.color)
            verify(dialog.background.radius >= 12)
            verify(!dialog.footer.background || !dialog.footer.background.color, "the buttons' strip has no panel of its own")
            compare(dialog.header.text, dialog.title)
            const header = dialog.header
            const whole = function() {
                return header.implicitWidth <= dialog.width && header.width <= dialog.width
            }
            verify(whole(), "the title inside the dialog: " + header.implicitWidth + " of " + dialog.width)
            const width = dialog.width
            dialog.title = dialog.title + " " + S.settings
            verify(whole(), "a title wider than the usual width inside the dialog: " + header.implicitWidth + " of " + dialog.width)
            verify(dialog.width > width)
            dialog.close()
            tryCompare(dialog, "visible", false)
            Provider.setLanguage("en")
        }

        // The smallest window, a banner and a preview: the URL box, Fetch, the chips and the
        // top of the list stay in view above the status bar, and the preview's download button is
        // in view inside the banners' own scrolled area.
        function test_aSmallWindowKeepsTheBoxFetchAndChipsInView() {
            Provider.setLanguage("fr")
            TestSupport.seedTask("holiday-video-1080p.mp4")
            const home = createTemporaryObject(smallHomeComponent, root)
            setState(home, { clipboardSuggestion: "https://example.com/files/a-rather-long-name-for-a-file-2026.zip" })
            TestSupport.setPreview({ title: "Street food tour in the old town", duration: 95, uploader: "@citybites",
                formats: [{ formatId: "a", ext: "mp4", height: 480, vcodec: "h264", acodec: "aac", quality: 1 },
                          { formatId: "b", ext: "mp4", height: 1080, vcodec: "h264", acodec: "aac", quality: 2 }] })
            const card = findChild(home, "previewCard")
            tryCompare(card, "visible", true)
            verify(banner(home, "clipboardBanner").visible)
            waitForRendering(home)
            const bottom = findChild(home, "statusBar").mapToItem(home, 0, 0).y
            const inView = function(item) {
                const at = item.mapToItem(home, 0, 0)
                return item.visible && at.y >= 0 && at.y + item.height <= bottom + 0.5
            }
            for (const name of ["urlBox", "fetchButton", "filterBar"])
                verify(inView(findChild(home, name)), name + " is in view above the status bar at " + bottom)
            const list = findChild(home, "downloadsList")
            verify(list.mapToItem(home, 0, 0).y + 40 <= bottom, "the list keeps some room")
            const area = findChild(home, "topArea")
            const download = findChild(card, "download")
            tryVerify(function() {
                const at = download.mapToItem(area, 0, 0)
                return at.y >= 0 && at.y + download.height <= area.height + 0.5
            }, 5000, "the preview's download button is in view")
            Provider.setLanguage("en")
        }

        function test_installConfirmationShowsTheFileOnlyOnRun() {
            const home = makeHome()
            setState(home, { installer: "/tmp/zorbel-setup.deb" })
            mouseClick(findChild(banner(home, "installBanner"), "install"))
            tryCompare(home.installDialog, "opened", true)
            compare(home.installDialog.title, "Run an installer")
            mouseClick(findChild(home.installDialog.footer, "cancel"))
            tryCompare(home.installDialog, "visible", false)
            compare(TestSupport.shownInstallers(), [])
            verify(banner(home, "installBanner").visible, "cancel keeps the offer")

            mouseClick(findChild(banner(home, "installBanner"), "install"))
            tryCompare(home.installDialog, "opened", true)
            mouseClick(findChild(home.installDialog.footer, "run"))
            tryCompare(banner(home, "installBanner"), "visible", false)
            compare(TestSupport.shownInstallers(), ["/tmp/zorbel-setup.deb"])
        }

        function test_installWithoutAFileDoesNothing() {
            const home = makeHome()
            setState(home, { installer: "" })
            mouseClick(findChild(banner(home, "installBanner"), "install"))
            wait(50)
            compare(home.installDialog.visible, false)
            verify(banner(home, "installBanner").visible)
        }

        function test_tabRequestsAndSharedLinks() {
            const home = makeHome()
            TestSupport.setHomeState({ tabRequest: 0 })
            tryCompare(Provider, "tabRequest", undefined)
            compare(home.tab, 0, "the same tab: consumed, nothing changes")

            home.tab = 1
            const url = TestSupport.origin + "/files/shared.bin"
            TestSupport.setHomeState({ tabRequest: 0, sharedUrl: url })
            tryCompare(home, "tab", 0)
            compare(home.urlBox.text, url)
            compare(Provider.sharedUrl, undefined)
            tryVerify(function() { return Provider.isFetching || Provider.videoInfo !== undefined || Provider.fetchError !== undefined },
                      3000, "the shared link is fetched")
        }

        function test_quickAddMissAndHandoffsEachGiveOneNotice() {
            const home = makeHome()
            TestSupport.setHomeState({ quickAddMiss: true })
            tryCompare(TestSupport, "lastNotice", "No link on the clipboard")
            compare(Provider.quickAddMiss, false)
            // Two hand-offs before the screen's next turn: one notice.
            const before = Notices.serial
            TestSupport.setHomeState({ handoffs: 1 })
            TestSupport.setHomeState({ handoffs: 1 })
            tryCompare(TestSupport, "lastNotice", "Caught from your browser — download started")
            wait(50)
            compare(Notices.serial, before + 1)
        }

        function test_extensionApprovalAsksOnce_data() {
            return [ { tag: "Allow", button: "allow", result: Dialog.Accepted }, { tag: "Not now", button: "deny", result: Dialog.Rejected } ]
        }
        function test_extensionApprovalAsksOnce(data) {
            const home = makeHome()
            let opens = 0
            home.extensionDialog.aboutToShow.connect(function() { ++opens })
            TestSupport.setHomeState({ extension: { browser: "Firefox", id: "ext-1" } })
            TestSupport.setHomeState({})
            TestSupport.setHomeState({})
            tryCompare(home.extensionDialog, "opened", true)
            wait(50)
            compare(opens, 1)
            compare(findChild(home.extensionDialog, "extensionId").text, "ext-1")
            mouseClick(findChild(home.extensionDialog.footer, data.button))
            tryCompare(home.extensionDialog, "visible", false)
            compare(home.asking, false)
            compare(Provider.pendingExtension, undefined)
            compare(home.extensionDialog.result, data.result)
        }

        function test_contentWidth_data() {
            return [ { tag: "1000", width: 1000, content: 1000, x: 0 }, { tag: "1600", width: 1600, content: 1100, x: 250 } ]
        }
        function test_contentWidth(data) {
            root.width = data.width
            const home = makeHome()
            waitForRendering(home)
            compare(home.content.width, data.content)
            compare(home.content.mapToItem(home, 0, 0).x, data.x)
            compare(findChild(home, "appBar").width, data.width)
            compare(findChild(home, "statusBar").width, data.width)
            compare(findChild(home, "bottomBar").width, data.width)
        }

        function test_tabsStayAliveAndTheBadgesCount() {
            const home = makeHome()
            home.urlBox.text = "kept"
            compare(findChild(home, "addTorrentButton").visible, false)
            compare(findChild(findChild(home, "navDownloads"), "badge").visible, false)
            mouseClick(findChild(home, "navTorrents"))
            compare(home.tab, 1)
            verify(findChild(home, "addTorrentButton").visible)
            compare(findChild(home, "statusBar").visible, false)
            mouseClick(findChild(home, "navDownloads"))
            compare(home.urlBox.text, "kept")
            verify(findChild(home, "statusBar").visible)

            const id = TestSupport.seedTask("a.bin")
            TestSupport.setProgress(id, 10, 1048576) // 1.0 MB/s
            tryCompare(findChild(findChild(home, "navDownloads"), "badgeText"), "text", "1")
            compare(findChild(home, "subtitle").text, "Downloading 1...")
            verify(findChild(home, "activeDot").visible)
        }

        function test_newTaskScrollsTheListToTop() {
            root.height = 500
            const home = makeHome()
            for (let i = 0; i < 30; ++i) TestSupport.seedTask("t" + i + ".bin")
            const list = home.downloadsTab.list
            waitForRendering(home)
            list.contentY = list.contentHeight - list.height
            verify(list.contentY > 100)
            TestSupport.announceTask()
            tryVerify(function() { return list.contentY <= 0 && !list.moving }, 3000, "the first row is in view")
            const first = list.itemAtIndex(0)
            verify(first && first.y + first.height > list.contentY, "the first row is in view")
            root.height = 700
        }

        function test_updateBannerAndItsSnooze() {
            TestSupport.setUpdate(["2.1.0", "https://example.com/zorbel", false])
            let home = makeHome({ startWork: true, openGuide: function(onboarding, done) { done() } })
            tryCompare(banner(home, "updateBanner"), "visible", true)
            compare(bannerText(home, "updateBanner"), "Update available · v2.1.0")
            compare(TestSupport.boolPref("zorbel_guide_seen"), true, "the guide key is written when the guide opens")
            // The banner has just been shown: its column, then its row, lay it out on their next
            // polish, and a click before that lands where the button is not yet.
            const shown = banner(home, "updateBanner")
            const close = findChild(shown, "close")
            verify(waitForItemPolished(shown.parent))
            verify(waitForItemPolished(close.parent))
            tryVerify(function() {
                const at = close.mapToItem(shown, 0, 0)
                return close.width > 0 && at.x >= 0 && at.x + close.width <= shown.width
            }, 3000, "the close button is laid out inside the banner")
            mouseClick(close)
            compare(banner(home, "updateBanner").visible, false)
            const stored = TestSupport.stringPref("zorbel_update_dismissed")
            verify(/^2\.1\.0\|\d+$/.test(stored), stored)
            home.destroy()

            // Again the same day: snoozed. Another version: shown at once. 72 hours later: shown.
            home = makeHome({ startWork: true })
            wait(50)
            compare(banner(home, "updateBanner").visible, false)
            home.destroy()
            TestSupport.setUpdate(["2.1.1", "https://example.com/zorbel", false])
            home = makeHome({ startWork: true })
            tryCompare(banner(home, "updateBanner"), "visible", true)
            home.destroy()
            TestSupport.setUpdate(["2.1.0", "https://example.com/zorbel", false])
            TestSupport.shiftClock(259200000)
            home = makeHome({ startWork: true })
            tryCompare(banner(home, "updateBanner"), "visible", true)
        }

        function test_aFailedUpdateSaysWhy_data() {
            return [
                { tag: "any failure", error: "network", text: "Could not download the update" },
                { tag: "not enough free space", error: "no-space", text: "Not enough free space for the update" },
            ]
        }
        function test_aFailedUpdateSaysWhy(data) {
            TestSupport.setUpdate(["3.0.0", "https://example.com/zorbel", true])
            const home = makeHome({ startWork: true, openGuide: function(onboarding, done) { done() } })
            tryCompare(banner(home, "updateBanner"), "visible", true)
            TestSupport.setUpdateProgress("failed", 0, 0, data.error)
            tryCompare(findChild(banner(home, "updateBanner"), "text"), "text", data.text)
            home.destroy()
        }

        function test_guideOnlyOnTheFirstStart() {
            let guides = []
            const open = function(onboarding, done) { guides.push(onboarding); done() }
            let home = makeHome({ startWork: true, openGuide: open })
            tryCompare(guides, "length", 1)
            compare(guides[0], true)
            home.destroy()
            home = makeHome({ startWork: true, openGuide: open })
            wait(50)
            compare(guides.length, 1, "closed at once, still not shown again")
            mouseClick(findChild(home, "helpButton"))
            compare(guides, [true, false])
        }

        // A magnet link from the URL box, started from its sheet: the Torrents tab comes forward
        // with the new row, rather than a badge on a tab the user is not looking at.
        function test_startFromTheDownloadsTabBringsTheTorrentsTabForward() {
            const home = makeHome()
            const spy = createTemporaryObject(sheetSpy, root, { target: home.torrentsTab })
            compare(home.tab, 0)
            home.urlBox.text = "magnet:?xt=urn:btih:89abcdef0123456789abcdef0123456789abcdef&dn=Trip"
            home.onFetch()
            tryCompare(spy, "count", 1)
            const sheet = spy.signalArguments[0][0]
            tryCompare(sheet, "opened", true)
            mouseClick(findChild(sheet.contentItem, "startButton"))
            compare(Provider.torrents.count, 1)
            tryCompare(home, "tab", 1)
            tryVerify(function() { return home.torrentsTab.list.itemAtIndex(0) !== null }, 3000, "the row is shown")
        }

        function test_aPendingTorrentOpensItsConfirmSheetOnce() {
            const magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Holiday"
            const home = makeHome()
            const spy = createTemporaryObject(sheetSpy, root, { target: home.torrentsTab })
            // A magnet link fetched from the URL box.
            home.urlBox.text = magnet
            home.onFetch()
            tryCompare(spy, "count", 1)
            let sheet = spy.signalArguments[0][0]
            compare(sheet.objectName, "torrentConfirmSheet")
            compare(sheet.torrent.name, "Holiday")
            tryCompare(sheet, "opened", true)
            // Closed without Start: it stays pending and nothing opens again by itself.
            sheet.close()
            tryCompare(home.torrentsTab, "sheetOpen", false)
            Provider.setSoundNotif(false)
            wait(50)
            compare(spy.count, 1)
            verify(Provider.pendingTorrent !== undefined)
            // The same link again: a new pending torrent, its sheet again.
            Provider.fetchVideoInfo(magnet)
            tryCompare(spy, "count", 2)
            spy.signalArguments[1][0].close()
            tryCompare(home.torrentsTab, "sheetOpen", false)

            // The add sheet's own add: its one confirm sheet, none from the watcher.
            const add = home.torrentsTab.showAddSheet()
            tryCompare(add, "opened", true)
            add.magnetField.text = magnet.replace("0123", "4567")
            mouseClick(findChild(add.contentItem, "addButton"))
            tryCompare(spy, "count", 4)
            compare(spy.signalArguments[3][0].objectName, "torrentConfirmSheet")
            wait(50)
            compare(spy.count, 4)
            spy.signalArguments[3][0].close()
        }

        function test_aFailedAddIsForgottenOnceAnAddWorks() {
            const home = makeHome()
            const spy = createTemporaryObject(sheetSpy, root, { target: home.torrentsTab })
            home.tab = 1
            const add = home.torrentsTab.showAddSheet()
            tryCompare(add, "opened", true)
            add.magnetField.text = "magnet:?xt=urn:btih:nothex"
            mouseClick(findChild(add.contentItem, "addButton"))
            tryCompare(banner(home, "errorBanner"), "visible", true)
            const failure = bannerText(home, "errorBanner")
            add.magnetField.text = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Holiday"
            mouseClick(findChild(add.contentItem, "addButton"))
            tryCompare(spy, "count", 2)
            compare(spy.signalArguments[1][0].objectName, "torrentConfirmSheet")
            compare(banner(home, "errorBanner").visible, false, "\"" + failure + "\" is gone")
            spy.signalArguments[1][0].close()
        }

        // A torrent added again (the same info hash), from the URL box or the add sheet: no confirm
        // sheet whose Start could only drop it, but a notice naming it and the list at its row.
        function test_aTorrentAlreadyListedIsNamedAndShown() {
            const hash = "0123456789abcdef0123456789abcdef01234567"
            for (let i = 0; i < 12; ++i) TestSupport.seedTorrent({ id: String(i).padStart(40, "b"), name: "Other " + i })
            TestSupport.seedTorrent({ id: hash, name: "Holiday photos", status: "completed", progress: 100 })
            const home = makeHome()
            const spy = createTemporaryObject(sheetSpy, root, { target: home.torrentsTab })
            const list = home.torrentsTab.list
            const index = Provider.torrents.indexOf(hash)
            function rowInView() {
                const item = list.itemAtIndex(index)
                return item !== null && item.y >= list.contentY && item.y + item.height <= list.contentY + list.height
            }

            home.urlBox.text = "magnet:?xt=urn:btih:" + hash.toUpperCase() + "&dn=Holiday"
            home.onFetch()
            tryCompare(TestSupport, "lastNotice", "Already in your torrents\nHoliday photos")
            compare(home.tab, 1)
            tryVerify(rowInView, 3000, "the list shows its row")
            compare(spy.count, 0, "no confirm sheet")
            compare(Provider.pendingTorrent, undefined)
            compare(Provider.torrents.count, 13)

            list.positionViewAtBeginning()
            verify(!rowInView())
            const shown = TestSupport.noticesShown
            const add = home.torrentsTab.showAddSheet()
            tryCompare(add, "opened", true)
            add.magnetField.text = "magnet:?xt=urn:btih:" + hash
            mouseClick(findChild(add.contentItem, "addButton"))
            tryVerify(function() { return !add.visible }, 3000, "the add sheet closes")
            tryCompare(TestSupport, "noticesShown", shown + 1)
            compare(TestSupport.lastNotice, "Already in your torrents\nHoliday photos")
            tryVerify(rowInView, 3000, "the list shows its row")
            wait(50)
            compare(spy.count, 1, "the add sheet only")
            compare(Provider.torrents.count, 13)
        }

        function test_browserButtonIsOffWithoutTheBrowser() {
            const home = makeHome()
            compare(findChild(home, "browserButton").enabled, false)
        }

        function test_splashHandsOverToTheHomeScreen() {
            TestSupport.setBoolPref("zorbel_guide_seen", true) // not the first start: no guide over the home screen
            const screens = createTemporaryObject(normalComponent, root)
            compare(screens.currentItem.objectName, "splashScreen")
            compare(findChild(screens.currentItem, "handOver").interval, Home.realMs(1700))
            compare(screens.currentItem.color, "#0a1320")
            const box = findChild(screens.currentItem, "splashBox")
            compare(box.width, 230)
            compare(box.height, 230)
            tryVerify(function() { return screens.homeScreen !== null }, 3000)
            compare(screens.busy, false, "the home screen takes input from its first moment, while it fades in")
            compare(screens.depth, 1, "no way back to the splash")
            screens.forceActiveFocus()
            keyClick(Qt.Key_Escape)
            compare(screens.depth, 1)
            verify(screens.homeScreen)
        }

        // A click in the home screen's first moments is taken: the guide opens from its button.
        function test_theFirstClickOnTheHomeScreenIsTaken() {
            TestSupport.setBoolPref("zorbel_guide_seen", true)
            const screens = createTemporaryObject(normalComponent, root)
            tryVerify(function() { return screens.homeScreen !== null }, 3000)
            const help = findChild(screens.homeScreen, "helpButton")
            waitForRendering(help)
            mouseClick(help)
            tryVerify(function() { return screens.currentItem && screens.currentItem.objectName === "guideScreen" }, 3000,
                      "the click opened the guide")
        }

        // The settings button opens the settings sheet (made at its first opening), and opens the
        // same sheet again after it was closed.
        function test_theSettingsButtonOpensTheSettings() {
            TestSupport.setBoolPref("zorbel_guide_seen", true)
            const screens = createTemporaryObject(normalComponent, root)
            tryVerify(function() { return screens.homeScreen !== null }, 3000)
            const button = findChild(screens.homeScreen, "settingsButton")
            waitForRendering(button)
            mouseClick(button)
            const loader = findChild(screens, "settingsLoader")
            verify(loader.item, "the sheet was made")
            const sheet = loader.item.sheet
            compare(sheet.objectName, "settingsSheet")
            tryCompare(sheet, "opened", true)
            sheet.close()
            tryCompare(sheet, "visible", false)
            mouseClick(button)
            compare(loader.item.sheet, sheet, "the same sheet")
            tryCompare(sheet, "opened", true)
            sheet.close()
            tryCompare(sheet, "visible", false)
        }
    }
}
