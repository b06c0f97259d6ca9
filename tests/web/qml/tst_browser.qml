import QtQuick
import QtTest
import QtWebEngine
import Zorbel
import Zorbel.Web
import ZorbelTest

ThemedPage {
    id: root
    width: 900
    height: 700

    Component {
        id: screenComponent
        InAppBrowserScreen { anchors.fill: parent }
    }

    // The browser screen of the run, as the window keeps it: made on first use, kept between
    // openings, dropped only where a test needs a first opening of a run.
    property var screen: null
    // Loads that ended (succeeded or failed) in the screen's views.
    property int loads: 0
    Connections {
        target: root.screen ? root.screen.view : null
        function onLoadingChanged(info) {
            if (info.status === WebEngineView.LoadSucceededStatus || info.status === WebEngineView.LoadFailedStatus)
                root.loads++
        }
    }

    SignalSpy { id: finishedSpy; target: root.screen; signalName: "finished" }
    SignalSpy { id: downloadSpy; target: root.screen ? root.screen.sink : null; signalName: "downloadRequested" }
    SignalSpy { id: mediaSpy; target: root.screen ? root.screen.sink : null; signalName: "mediaSeen" }

    Item { id: guard }

    Component {
        id: normalComponent
        NormalScreens { anchors.fill: parent }
    }

    TestCase {
        id: browserCase
        name: "Browser"
        when: windowShown

        readonly property string origin: BrowserSupport.origin

        function init() {
            BrowserSupport.reset()
            Provider.setBrowserDesktopMode(false)
            Provider.setBrowserJavaScript(true)
            if (!root.screen) root.screen = screenComponent.createObject(root)
            if (root.screen.isOpen) root.screen.close(null)
            finishedSpy.clear()
            downloadSpy.clear()
            mediaSpy.clear()
        }
        function cleanupTestCase() {
            dropScreen()
            Provider.setBrowserJavaScript(true)
        }

        // A first opening of a run: no screen and no view yet.
        function dropScreen() {
            if (!root.screen) return
            if (root.screen.isOpen) root.screen.close(null)
            root.screen.destroy()
            root.screen = null
            wait(50)
        }

        // Opens the screen; waits for the page it loads (none when a kept view is shown as it is).
        function openAt(url, options, expectLoad) {
            if (!root.screen) root.screen = screenComponent.createObject(root)
            finishedSpy.clear()
            downloadSpy.clear()
            mediaSpy.clear()
            const o = options || {}
            o.startUrl = url
            if (o.homepage === undefined) o.homepage = origin + "/page/plain.html"
            const before = root.loads
            root.screen.open(o)
            tryCompare(root.screen, "ready", true)
            if (expectLoad !== false) waitLoaded(before)
        }
        // Waits until a load after the given count has ended.
        function waitLoaded(before) {
            tryVerify(function() { return root.loads > before && !root.screen.view.loading }, 10000, "the page loaded")
        }
        // A script's answer, in the page's world or in the scripts' own world.
        function run(script, world) {
            let done = false
            let value
            const answer = function(result) { value = result; done = true }
            if (world === undefined) root.screen.view.runJavaScript(script, answer)
            else root.screen.view.runJavaScript(script, world, answer)
            tryVerify(function() { return done }, 5000, script)
            return value
        }
        function centre(id) {
            return JSON.parse(run("(function () { var r = document.getElementById('" + id + "').getBoundingClientRect();"
                                  + " return JSON.stringify({ x: r.left + r.width / 2, y: r.top + r.height / 2 }); })()",
                                  WebEngineScript.ApplicationWorld))
        }
        function click(id, button) {
            const p = centre(id)
            mouseClick(root.screen.view, p.x, p.y, button === undefined ? Qt.LeftButton : button)
        }
        function seen() { return run("window.seen.join(',')") }
        function pick() {
            tryCompare(finishedSpy, "count", 1, 10000)
            return finishedSpy.signalArguments[0][0]
        }

        // ---- the click script ----

        function test_clicks_data() {
            return [
                { tag: "a path naming a file", id: "pdf", url: "/docs/report.PDF", filename: null },
                { tag: "a download attribute", id: "notes", url: "/other/notes", filename: "notes.txt" },
                { tag: "a middle click", id: "zip", button: Qt.MiddleButton, pageSees: "zip" },
                { tag: "a click inside a frame", frame: true, pageSees: "inner" },
                { tag: "a click the page prevented", id: "prevented", pageSees: "prevented" },
                { tag: "a blob link", id: "blob", pageSees: "blob" }
            ]
        }
        function test_clicks(data) {
            openAt(origin + "/page/links.html")
            if (data.frame) {
                const p = JSON.parse(run("frameRect()"))
                mouseClick(root.screen.view, p.x, p.y)
            } else {
                click(data.id, data.button)
            }
            if (data.url) {
                const picked = pick()
                compare(picked.url, origin + data.url)
                compare(picked.filename, data.filename)
                compare(downloadSpy.count, 1)
                return
            }
            // Left to the page: the page saw it, no message came, and the next file click is the
            // first thing handed off.
            tryVerify(function() { return seen().split(",").indexOf(data.pageSees) >= 0 }, 5000, "the page saw the click")
            click("pdf")
            const picked = pick()
            compare(picked.url, origin + "/docs/report.PDF")
            compare(downloadSpy.count, 1)
            compare(downloadSpy.signalArguments[0][0], origin + "/docs/report.PDF")
        }

        function test_thePageCannotReachTheChannelNorForgeMessages() {
            openAt(origin + "/page/forge.html")
            tryVerify(function() { return run("window.forgeCount") >= 20 }, 5000)
            compare(run("window.reach"), "undefined,undefined,undefined")
            click("pdf")
            const picked = pick()
            compare(picked.url, origin + "/docs/after.pdf")
            compare(downloadSpy.count, 1)
            compare(mediaSpy.count, 0)
        }

        function test_catchingWorksWithJavaScriptOff() {
            Provider.setBrowserJavaScript(false)
            openAt(origin + "/page/links.html")
            compare(run("typeof window.seen"), undefined, "page scripts do not run")
            click("pdf")
            compare(pick().url, origin + "/docs/report.PDF")
        }

        // ---- navigations and downloads the engine would start ----

        function test_navigations_data() {
            return [
                { tag: ".zip", path: "/files/a.zip", handOff: true },
                { tag: ".ZIP", path: "/files/B.ZIP", handOff: true },
                { tag: "a slash after the name", path: "/files/a.zip/", handOff: false },
                { tag: "a name in the query only", path: "/get?f=a.zip", handOff: false }
            ]
        }
        function test_navigations(data) {
            openAt(origin + "/page/plain.html")
            const before = root.loads
            run("location.href = '" + data.path + "'")
            if (data.handOff) {
                const picked = pick()
                compare(picked.url, origin + data.path)
                compare(picked.filename, null)
                compare(BrowserSupport.requestCount(data.path.split("?")[0]), 0, "the file never loads in the view")
                return
            }
            waitLoaded(before)
            compare(root.screen.currentUrl, origin + data.path)
            compare(root.screen.addressField.text, origin + data.path)
            compare(finishedSpy.count, 0)
            verify(root.screen.isOpen)
        }

        function test_anAttachmentIsHandedOverWithTheSiteCookies() {
            openAt(origin + "/page/cookie.html")
            click("attach")
            const picked = pick()
            compare(picked.url, origin + "/attach")
            compare(picked.filename, null)
            compare(BrowserSupport.storedCookie(origin + "/"), "sid=abc123")
        }

        function test_theCookiesGoToThePageSiteOnly() {
            openAt(origin + "/page/cookie.html")
            tryVerify(function() { return BrowserSupport.storedCookie(origin + "/x") === "sid=abc123" }, 5000,
                      "captured when the page loaded")
            BrowserSupport.reset()
            click("zip")
            const picked = pick()
            compare(picked.url, BrowserSupport.otherOrigin + "/files/b.zip")
            compare(BrowserSupport.storedCookie(origin + "/"), "sid=abc123")
            compare(BrowserSupport.storedCookie(BrowserSupport.otherOrigin + "/"), "")
        }

        function test_aPickHandsOverTheSignInCookiesOfThePageSiteOnly() {
            // The other site's name holds a session of its own.
            openAt(BrowserSupport.otherOrigin + "/signin/account")
            tryVerify(function() { return BrowserSupport.browserCookie(BrowserSupport.otherOrigin + "/signin/account") !== "" }, 5000)
            openAt(origin + "/signin/account")
            const pageCookies = run("document.cookie", WebEngineScript.ApplicationWorld)
            verify(pageCookies.indexOf("pref=dark") >= 0 && pageCookies.indexOf("sid=") < 0, "the session is out of the page's reach")
            tryVerify(function() { return BrowserSupport.browserCookie(origin + "/signin/account") === "sid=s3cret; pref=dark" },
                      5000, "the jar holds the site's cookies, without the https-only one")
            BrowserSupport.reset()
            click("attach")
            compare(pick().url, origin + "/attach")
            compare(BrowserSupport.storedCookie(origin + "/"), "sid=s3cret; pref=dark")
            compare(BrowserSupport.storedCookie(BrowserSupport.otherOrigin + "/"), "")
        }

        // ---- the sniff script and the banner ----

        function test_aPlayingStreamLeavesTheLastMediaInTheBanner() {
            openAt(origin + "/page/hls.html")
            tryCompare(root.screen, "sniffedUrl", origin + "/media/live/seg1.ts", 5000)
            const reported = mediaSpy.signalArguments.map(function(a) { return a[0] })
            compare(reported, [origin + "/media/live/master.m3u8", origin + "/media/live/seg0.ts", origin + "/media/live/seg1.ts"])
            const banner = findChild(root.screen, "mediaBanner")
            verify(banner.visible)
            compare(findChild(banner, "mediaBannerText").text, "Media detected on this page — download with Zorbel")
            mouseClick(banner, 60, banner.height / 2)
            const picked = pick()
            compare(picked.url, origin + "/media/live/seg1.ts")
            compare(picked.filename, null)
        }

        // By the keyboard alone: Tab reaches the banner, whose Enter downloads the media; Tab never
        // stops on Back or Forward while there is no page to go to; the desktop button tells its
        // state.
        function test_theBannerAndTheBarByKeys() {
            dropScreen()
            openAt(origin + "/page/hls.html")
            tryCompare(root.screen, "sniffedUrl", origin + "/media/live/seg1.ts", 5000)
            const desktop = findChild(root.screen, "desktopButton")
            verify(desktop.checkable)
            compare(desktop.checked, false)
            // Back and Forward are off on the first page: Tab passes them by.
            verify(!findChild(root.screen, "backButton").enabled)
            verify(!findChild(root.screen, "forwardButton").enabled)
            // From the top bar on: the banner comes before the page.
            const action = findChild(root.screen, "mediaBannerAction")
            compare(action.Accessible.name, S.downloadDetectedMedia)
            root.screen.forceActiveFocus()
            const stops = []
            for (let i = 0; i < 20 && root.Window.activeFocusItem !== action; ++i) {
                keyClick(Qt.Key_Tab)
                stops.push(root.Window.activeFocusItem ? root.Window.activeFocusItem.objectName : "")
            }
            compare(root.Window.activeFocusItem, action, "Tab reaches the banner: " + stops.join(","))
            verify(findChild(action, "focusMark").visible, "the banner shows its focus mark")
            keyClick(Qt.Key_Return)
            compare(pick().url, origin + "/media/live/seg1.ts")
        }

        function test_mediaIsReportedOncePerDocument() {
            openAt(origin + "/page/media.html")
            const wanted = origin + "/media/v/a.mp4?x=1"
            const last = origin + "/media/v/end.m3u8"
            tryCompare(root.screen, "sniffedUrl", last, 5000)
            const reported = function() { return mediaSpy.signalArguments.map(function(a) { return a[0] }) }
            compare(reported(), [wanted, last], "a query passes, a slash after the name does not, twice is once")
            root.screen.reload()
            tryCompare(mediaSpy, "count", 4, 5000)
            compare(reported(), [wanted, last, wanted, last], "a new document starts afresh")

            const close = findChild(root.screen, "mediaBannerClose")
            mouseClick(close)
            compare(root.screen.sniffedUrl, "")
            verify(!findChild(root.screen, "mediaBanner").visible)
        }

        function test_aNavigationClearsTheBanner() {
            openAt(origin + "/page/hls.html")
            tryCompare(root.screen, "sniffedUrl", origin + "/media/live/seg1.ts", 5000)
            const before = root.loads
            root.screen.view.url = origin + "/page/plain.html"
            tryCompare(root.screen, "sniffedUrl", "")
            waitLoaded(before)
            verify(!findChild(root.screen, "mediaBanner").visible)
        }

        // ---- start URLs, the remembered page, Go ----

        // The padlock says what the page's scheme says: only https is encrypted.
        function test_onlyAnHttpsPageShowsThePadlock() {
            openAt(origin + "/page/plain.html")
            verify(root.screen.currentUrl.indexOf("http://") === 0, root.screen.currentUrl)
            const icon = findChild(root.screen, "securityIcon")
            compare(icon.name, "no_encryption")
            compare(Qt.colorEqual(icon.color, AppTheme.warning), true)
            root.screen.currentUrl = "https://example.com/"
            compare(icon.name, "lock")
            root.screen.currentUrl = "HTTP://example.com/"
            compare(icon.name, "no_encryption")
        }

        function test_startUrls_data() {
            return [
                { tag: "a file: start URL", start: "file:///etc/passwd" },
                { tag: "a javascript: start URL", start: "javascript:alert(1)" },
                { tag: "a data: start URL", start: "data:text/html,<b>x</b>" }
            ]
        }
        function test_startUrls(data) {
            dropScreen()
            openAt(data.start, { rememberLast: false })
            compare(String(root.screen.view.url), origin + "/page/plain.html", "refused: the home page instead")
            compare(root.screen.currentUrl, origin + "/page/plain.html")
        }

        function test_rememberedPageOnTheFirstOpeningOnly() {
            dropScreen()
            BrowserSupport.setLastPage(origin + "/page/links.html")
            openAt(undefined, { rememberLast: true })
            compare(String(root.screen.view.url), origin + "/page/links.html")
            compare(BrowserSupport.requestCount("/page/links.html"), 1)
            const before = root.loads
            root.screen.view.url = origin + "/page/forge.html"
            waitLoaded(before)
            tryVerify(function() { return BrowserSupport.lastPage() === origin + "/page/forge.html" }, 5000,
                      "saved after the navigation")
            root.screen.close(null)

            BrowserSupport.setLastPage(origin + "/page/hls.html")
            openAt(undefined, { rememberLast: true }, false)
            compare(String(root.screen.view.url), origin + "/page/forge.html", "the view keeps its page")
            compare(root.screen.addressField.text, origin + "/page/forge.html")
            compare(BrowserSupport.requestCount("/page/hls.html"), 0)
        }

        function test_aStoredPageThatIsNotHttpIsIgnored() {
            dropScreen()
            BrowserSupport.setLastPage("ftp://127.0.0.1/page/links.html")
            openAt(undefined, { rememberLast: true })
            compare(String(root.screen.view.url), origin + "/page/plain.html")
        }

        function test_goLoadsTheTypedAddress() {
            openAt(origin + "/page/plain.html")
            const field = root.screen.addressField
            field.text = "  " + origin + "/page/links.html  "
            field.forceActiveFocus()
            const before = root.loads
            keyClick(Qt.Key_Return)
            waitLoaded(before)
            compare(root.screen.currentUrl, origin + "/page/links.html")
            verify(root.screen.canGoBack)
            mouseClick(findChild(root.screen, "backButton"))
            tryCompare(root.screen, "currentUrl", origin + "/page/plain.html")
        }

        // ---- desktop mode ----

        function test_desktopModeIsStoredAndChangesTheUserAgent() {
            openAt(origin + "/page/plain.html")
            compare(run("navigator.userAgent"), InAppBrowser.mobileUserAgent)
            mouseClick(findChild(root.screen, "desktopButton"))
            compare(Provider.settings.browserDesktopMode, true)
            compare(findChild(root.screen, "desktopButton").checked, true)
            tryVerify(function() { return run("navigator.userAgent") === InAppBrowser.desktopUserAgent }, 10000)
            compare(InAppBrowser.desktopUserAgent,
                    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36")
            tryCompare(BrowserSupport, "origin", origin)
            tryVerify(function() { return BrowserSupport.lastHeader("/page/plain.html", "User-Agent") === InAppBrowser.desktopUserAgent })
            mouseClick(findChild(root.screen, "desktopButton"))
            compare(Provider.settings.browserDesktopMode, false)
            tryVerify(function() { return run("navigator.userAgent") === InAppBrowser.mobileUserAgent }, 10000)
        }

        // ---- a failed start, Retry ----

        function test_retryAfterAFailedStartAddsTheScriptsOnce() {
            dropScreen()
            BrowserSupport.dropProfile()
            BrowserSupport.setStorageRoot(BrowserSupport.blockedStorageRoot())
            root.screen = screenComponent.createObject(root)
            root.screen.open({ startUrl: origin + "/page/links.html", homepage: origin + "/page/plain.html" })
            const failed = findChild(root.screen, "failedView")
            verify(failed.visible)
            verify(!root.screen.ready)
            verify(root.screen.view === null)
            verify(findChild(root.screen, "failureMessage").text.indexOf("a-file") >= 0)

            BrowserSupport.setStorageRoot(BrowserSupport.defaultStorageRoot())
            const before = root.loads
            mouseClick(findChild(root.screen, "retryButton"))
            tryCompare(root.screen, "ready", true)
            verify(!failed.visible)
            waitLoaded(before)
            const names = root.screen.view.userScripts.collection.map(function(s) { return s.name })
            compare(names, ["zorbel-webchannel", "zorbel-bridge", "zorbel-sniff", "zorbel-click"])
            click("pdf")
            compare(pick().url, origin + "/docs/report.PDF")
            compare(downloadSpy.count, 1, "one click script")
            compare(BrowserSupport.storageMode(), 0x7700, "the profile folder is the user's only")
        }

        // ---- clearing the session ----

        function test_clearSessionEmptiesTheProfileWithoutAView() {
            openAt(origin + "/page/cookie.html")
            openAt(origin + "/echo")
            compare(BrowserSupport.lastHeader("/echo", "Cookie"), "sid=abc123")

            // No view left: the profile's jar and the remembered page are emptied all the same.
            dropScreen()
            BrowserSupport.setLastPage(origin + "/page/links.html")
            let cleared = false
            BrowserSession.clearSession(guard, function() { cleared = true })
            tryVerify(function() { return cleared })
            compare(BrowserSupport.lastPage(), "")
            // Qt 6.4 does not say when the cache clearing has ended, and a page asked for while
            // it runs can stall; a person opens the browser from the settings later than this.
            wait(1000)
            openAt(origin + "/echo")
            compare(BrowserSupport.lastHeader("/echo", "Cookie"), "")
        }

        // ---- from the home screen and back ----

        function test_theHomeScreenOpensTheBrowserAndStartsThePick() {
            dropScreen()
            TestSupport.reset()
            BrowserSupport.reset()
            TestSupport.setBoolPref("zorbel_guide_seen", true)
            Provider.setBrowserHomepage(origin + "/page/links.html")
            Provider.setBrowserRememberLast(false)
            const screens = createTemporaryObject(normalComponent, root)
            screens.goHome()
            tryVerify(function() { return screens.homeScreen !== null && !screens.busy && screens.homeScreen.opacity === 1 }, 5000,
                      "the home screen is in place")
            const home = screens.homeScreen
            const button = findChild(home, "browserButton")
            verify(button.enabled)
            mouseClick(button)
            tryVerify(function() { return screens.browserScreen !== null }, 5000, "the button opened the browser")
            const browser = screens.browserScreen
            verify(browser.isOpen)
            verify(findChild(screens, "browserLayer").visible, "over the home screen")
            compare(browser.startUrl, origin + "/page/links.html", "the home page of the settings")
            tryVerify(function() { return browser.loadedOnce && !browser.view.loading }, 10000)
            compare(String(browser.view.url), origin + "/page/links.html")

            // Closed without a pick: back home, nothing started.
            mouseClick(findChild(browser, "closeButton"))
            verify(!findChild(screens, "browserLayer").visible)
            compare(home.urlBox.text, "")

            // A pick: the link goes into the URL box of the Downloads tab and is started.
            home.tab = 1
            mouseClick(button)
            verify(browser.isOpen)
            compare(String(browser.view.url), origin + "/page/links.html", "the page the user left")
            let rect = null
            browser.view.runJavaScript("(function () { var r = document.getElementById('pdf').getBoundingClientRect();"
                                       + " return JSON.stringify({ x: r.left + r.width / 2, y: r.top + r.height / 2 }); })()",
                                       WebEngineScript.ApplicationWorld, function(result) { rect = JSON.parse(result) })
            tryVerify(function() { return rect !== null })
            mouseClick(browser.view, rect.x, rect.y)
            tryVerify(function() { return !browser.isOpen }, 10000)
            verify(!findChild(screens, "browserLayer").visible)
            compare(home.urlBox.text, origin + "/docs/report.PDF")
            compare(home.tab, 0)
            tryCompare(Notices, "currentText", "Download started", 10000)
            compare(Provider.tasks.count, 1)
            verify(browser.view !== null, "the view stays for the next opening")
        }

        function test_givenOptionsStandInForTheSettings() {
            dropScreen()
            TestSupport.reset()
            BrowserSupport.reset()
            Provider.setBrowserDesktopMode(true)
            const screens = createTemporaryObject(normalComponent, root)
            let picked = "nothing yet"
            // As the About card opens an update's page: {} is the browser's defaults.
            screens.openBrowser(origin + "/page/links.html", function(pick) { picked = pick }, {})
            const browser = screens.browserScreen
            verify(browser.isOpen)
            compare(browser.desktopMode, false)
            tryVerify(function() { return browser.loadedOnce }, 10000)
            compare(BrowserSupport.lastHeader("/page/links.html", "User-Agent"), InAppBrowser.mobileUserAgent)
            compare(Provider.settings.browserDesktopMode, true, "the setting stays as it was")
            mouseClick(findChild(browser, "closeButton"))
            compare(picked, null)
            Provider.setBrowserDesktopMode(false)
        }

        function test_withoutTheEngineHelperTheMissingViewShows() {
            dropScreen()
            BrowserSupport.setHelperPath("/nonexistent/QtWebEngineProcess")
            root.screen = screenComponent.createObject(root)
            root.screen.open({ startUrl: origin + "/page/plain.html", homepage: origin + "/page/plain.html" })
            const missing = findChild(root.screen, "missingView")
            BrowserSupport.setHelperPath("")
            verify(missing.visible)
            verify(!findChild(root.screen, "failedView").visible, "no Retry")
            verify(!findChild(root.screen, "spinner").visible)
            verify(root.screen.view === null, "no view was made")
            compare(BrowserSupport.requestCount("/page/plain.html"), 0)
            dropScreen()
        }

        function test_aPageProcessThatEndsBeforeTheFirstLoadIsAFailedStart() {
            dropScreen()
            root.screen = screenComponent.createObject(root)
            root.screen.open({ startUrl: origin + "/never", homepage: origin + "/page/plain.html" })
            tryCompare(root.screen, "ready", true)
            tryVerify(function() { return root.screen.view.renderProcessPid > 0 }, 10000, "the page process runs")
            verify(BrowserSupport.killProcess(root.screen.view.renderProcessPid))
            tryVerify(function() { return findChild(root.screen, "failedView").visible }, 10000)
            verify(findChild(root.screen, "failureMessage").text.indexOf("page process ended") >= 0)
            const before = root.loads
            root.screen.startUrl = origin + "/page/links.html"
            mouseClick(findChild(root.screen, "retryButton"))
            tryCompare(root.screen, "ready", true)
            waitLoaded(before)
            compare(String(root.screen.view.url), origin + "/page/links.html")
            compare(root.screen.view.userScripts.collection.length, 4)
            dropScreen()
        }

        // The settings' "Clear browsing data" in a run that never opened the browser still empties
        // the profile that earlier runs left on disk. Each run is a process of its own.
        function test_clearSessionInARunThatNeverOpenedTheBrowser() {
            BrowserSupport.setStorageRoot(BrowserSupport.laterRunsStorageRoot())
            compare(BrowserSupport.runLater("setCookie"), 0, "a run in which a site sets its cookie")
            compare(BrowserSupport.runLater("cookieKept"), 0, "a later run still sends it")
            compare(BrowserSupport.runLater("clearWithoutOpening"), 0, "a run that only clears the browsing data")
            compare(BrowserSupport.runLater("cookieGone"), 0, "the next run sends no cookie")
            // The same in a run that used the browser and ends right after the clearing.
            compare(BrowserSupport.runLater("setCookie"), 0)
            compare(BrowserSupport.runLater("clearAfterOpening"), 0)
            compare(BrowserSupport.runLater("cookieGone"), 0, "gone after a run that used the browser")
            BrowserSupport.setStorageRoot(BrowserSupport.defaultStorageRoot())
        }
    }

    // The steps of the later runs above; in the tests' own run they have nothing to do.
    TestCase {
        name: "Runs"
        when: windowShown

        readonly property string origin: BrowserSupport.origin

        function init() {
            if (!BrowserSupport.inLaterRun()) skip("only in a later run")
            BrowserSupport.reset()
        }
        function cleanupTestCase() {
            browserCase.dropScreen()
            BrowserSupport.dropProfile()
        }

        function test_setCookie() {
            browserCase.openAt(origin + "/page/cookie.html")
            compare(browserCase.run("document.cookie", WebEngineScript.ApplicationWorld), "sid=abc123")
        }
        function test_cookieKept() {
            browserCase.openAt(origin + "/echo")
            compare(BrowserSupport.lastHeader("/echo", "Cookie"), "sid=abc123")
        }
        function test_clearWithoutOpening() {
            verify(!BrowserSupport.hasProfile())
            let cleared = false
            BrowserSession.clearSession(guard, function() { cleared = true })
            tryVerify(function() { return cleared })
        }
        function test_clearAfterOpening() {
            browserCase.openAt(origin + "/echo")
            compare(BrowserSupport.lastHeader("/echo", "Cookie"), "sid=abc123")
            let cleared = false
            BrowserSession.clearSession(guard, function() { cleared = true })
            tryVerify(function() { return cleared })
        }
        function test_cookieGone() {
            browserCase.openAt(origin + "/echo")
            compare(BrowserSupport.lastHeader("/echo", "Cookie"), "")
        }
    }
}
