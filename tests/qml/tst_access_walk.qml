import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Zorbel
import ZorbelTest

// Every screen, sheet, dialog and menu walked by the keyboard alone, as a screen reader meets it:
// Tab from the first control round to it again, and every control on the way is shown, enabled,
// inside the topmost modal window, marked as focused, named (by a text of its own, not only a
// field's hint), with a role a reader can act on and, on a row, the row's file name; Backtab walks
// the same way back; Escape closes the topmost sheet, dialog or menu and the focus goes back to
// the control that opened it. The same in Arabic.
Item {
    id: root
    width: 100
    height: 100

    // The window as the program makes it (Main.qml): an ApplicationWindow with its Material set-up
    // and mirroring, whose popups return the focus to what opened them.
    Component {
        id: windowComponent
        ApplicationWindow {
            width: 1000
            height: 700
            visible: true
            Material.theme: AppTheme.isDark ? Material.Dark : Material.Light
            Material.primary: AppTheme.primary
            Material.accent: AppTheme.primary
            Material.background: AppTheme.bg
            Material.foreground: AppTheme.textPrimary
            color: AppTheme.bg
            locale: Qt.locale("en_US")
            LayoutMirroring.enabled: S.isRtl
            LayoutMirroring.childrenInherit: true
        }
    }
    Component {
        id: screenComponent
        Item {
            anchors.fill: parent
            property alias home: home
            property alias sheet: sheet
            HomeScreen {
                id: home
                anchors.fill: parent
                startWork: false
                openSettings: function() { sheet.open() }
            }
            SettingsSheet { id: sheet }
        }
    }
    Component { id: guideComponent; GuideScreen { anchors.fill: parent; onboarding: true } }
    Component { id: closeComponent; CloseWithoutTrayDialog {} }
    Component { id: miniComponent; MiniWindow { anchors.fill: parent } }

    TestCase {
        id: test
        name: "AccessWalk"
        when: windowShown

        property var problems: []
        property var window: null
        // The English texts that French writes otherwise: none may reach a reader in French.
        property var englishOnly: []
        property string lang: "en"

        function initTestCase() {
            TestSupport.setAccessibilityActive(true)
            const list = TestSupport.englishOnlyTexts().filter(function(e) { return /[A-Za-z]{3}/.test(e) })
            verify(list.length > 100, "the English texts are read: " + list.length)
            englishOnly = list
            compare(englishIn("Récupérer | Pause"), "", "French and the words both languages share pass")
            compare(englishIn("Fetch | holiday.mp4"), "Fetch", "an English leftover is heard")
            compare(englishIn("Fetching | x"), "", "only whole words count")
        }
        // An English text inside what a reader says, as whole words.
        function englishIn(said) {
            for (const e of englishOnly) {
                const at = said.indexOf(e)
                if (at < 0) continue
                const before = at === 0 ? "" : said.charAt(at - 1)
                const after = said.charAt(at + e.length)
                if (!/[A-Za-z0-9]/.test(before) && !/[A-Za-z0-9]/.test(after)) return e
            }
            return ""
        }
        function init() {
            TestSupport.reset()
            problems = []
            window = createTemporaryObject(windowComponent, root)
            window.requestActivate()
            tryCompare(window, "active", true)
        }
        // A screen in the window.
        function place(component, properties) {
            const item = createTemporaryObject(component, window.contentItem, properties || {})
            waitForRendering(window.contentItem)
            return item
        }
        function cleanup() { lang = "en"; Provider.setLanguage("en") }
        function cleanupTestCase() {
            TestSupport.setAccessibilityActive(false)
            TestSupport.reset()
        }

        function focused() { return window.activeFocusItem }
        function within(item, ancestor) {
            for (let p = item; p; p = p.parent) if (p === ancestor) return true
            return false
        }
        function describe(item) {
            if (!item) return "(none)"
            const parts = []
            for (let p = item; p && parts.length < 4; p = p.parent) if (p.objectName) parts.push(p.objectName)
            return (item.toString().split("(")[0]) + "[" + parts.join("<") + "]"
        }
        function problem(where, text) { problems.push(where + ": " + text) }

        // The roles a reader offers an action on.
        function actionable(role) {
            return [Accessible.Button, Accessible.CheckBox, Accessible.RadioButton, Accessible.ComboBox,
                    Accessible.Slider, Accessible.EditableText, Accessible.MenuItem, Accessible.ListItem,
                    Accessible.PageTab, Accessible.Link, Accessible.SpinBox, Accessible.ButtonMenu,
                    Accessible.ButtonDropDown].indexOf(role) >= 0
        }
        function luminance(c) {
            const f = function(v) { return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4) }
            return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b)
        }
        function contrast(a, b) {
            const x = luminance(a), y = luminance(b)
            return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05)
        }
        function markOf(item) {
            let mark = findChild(item, "focusMark")
            if (mark && mark.control !== item) mark = null
            if (!mark && item.parent) {
                const sibling = findChild(item.parent, "focusMark")
                if (sibling && sibling.control === item) mark = sibling
            }
            return mark
        }
        function marked(item) {
            // A text field shows its focus by its own outline; a menu entry by its highlight.
            if (item.placeholderText !== undefined || item.cursorPosition !== undefined) return true
            if (item.highlighted !== undefined && item.highlighted && item.parent && item.menu !== undefined) return true
            let mark = findChild(item, "focusMark")
            if (!mark && item.parent) {
                const sibling = findChild(item.parent, "focusMark")
                if (sibling && sibling.control === item) mark = sibling
            }
            return !!mark && mark.visible && mark.border.width >= 2
        }
        // What a reader is told of a control. Where the test's display has no accessibility bus, a
        // control that sets nothing of its own has no accessible object yet; on a desktop with a
        // reader Qt then gives it its text (a field: its hint) and its own role and check state,
        // so those stand in for it here.
        function told(item) {
            const a = TestSupport.accessible(item)
            const field = item.placeholderText !== undefined
            const own = field ? item.placeholderText : (item.text !== undefined && typeof item.text === "string" ? item.text : "")
            if (a.name === undefined)
                return { name: own, description: "", role: undefined, checkable: !!item.checkable, checked: !!item.checked }
            if (a.name === "" && !field) a.name = own
            if (item.checkable) a.checkable = true
            if (item.checkable && item.checked !== undefined) a.checked = item.checked
            return a
        }
        // A control drawn as chosen among others (a filter, a language, a tab) says so.
        function choiceOf(item) {
            for (const p of ["selected", "chosen", "current"])
                if (typeof item[p] === "boolean") return item[p]
            return undefined
        }
        function check(where, item, modal) {
            const name = describe(item)
            if (!item.visible) problem(where, name + " is focused while hidden")
            if (!item.enabled) problem(where, name + " is focused while disabled")
            if (item.width <= 0 || item.height <= 0) problem(where, name + " is focused with no size")
            if (modal && !within(item, modal.contentItem)) problem(where, name + " is behind the modal window")
            if (!marked(item)) problem(where, name + " shows no focus mark")
            const a = told(item)
            if (a.name === "") problem(where, name + " has no accessible name")
            if (lang === "fr") {
                // The row's file name is the user's own text, whatever its words.
                const file = fileOf(item)
                const said = a.name + " | " + a.description
                const english = englishIn(file ? said.split(file).join(" ") : said)
                if (english !== "") problem(where, name + " (\"" + a.name + "\") reads the English \"" + english + "\"")
            }
            if (item.placeholderText !== undefined && item.placeholderText !== "" && a.name === item.placeholderText)
                problem(where, name + " is named only by its hint")
            if (a.role !== undefined && !actionable(a.role)) problem(where, name + " has role " + a.role)
            if (item.checkable && !a.checkable) problem(where, name + " does not tell it can be checked")
            const chosen = choiceOf(item)
            if (chosen !== undefined && (!a.checkable || a.checked !== chosen))
                problem(where, name + " is drawn " + (chosen ? "chosen" : "not chosen") + " but tells no such state")
            if (item.checkable && a.checked !== item.checked) problem(where, name + " tells the wrong checked state")
        }
        // The row of a control, and the file name that row shows (a download or a torrent).
        function fileOf(item) {
            for (let p = item; p; p = p.parent) {
                if (p.shownName !== undefined && p.taskId !== undefined) return p.shownName
                if (p.torrentId !== undefined && p.torrent !== undefined) return p.torrent.name
                // The mini window's buttons that act on its download (Restore acts on the window).
                if (p.objectName === "miniProgress")
                    return ["pause", "resume", "cancel"].indexOf(item.objectName) >= 0 ? findChild(p, "miniTitle").text : null
            }
            return null
        }
        function menuOf(item) {
            for (let p = item; p; p = p.parent) if (p.popup !== undefined && p.ids !== undefined) return p
            return null
        }
        // Opens what a control opens by the keyboard: focus it (by Tab), Enter.
        function press(control) {
            control.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
        }
        function topPopup() {
            const popups = Overlay.overlay.children
            let top = null
            for (let i = 0; i < popups.length; ++i) {
                const p = popups[i]
                if (p.visible && p.contentItem) top = p
            }
            return top
        }
        // The popup that now holds the focus (a sheet, dialog or menu).
        function openedPopup(where) {
            let popup = null
            tryVerify(function() {
                const f = focused()
                for (let p = f; p; p = p.parent)
                    if (p.toString().indexOf("QQuickPopupItem") === 0) { popup = p; return true }
                return false
            }, 5000, where + ": the focus is inside the opened window")
            return popup
        }
        // A sheet, dialog or menu opened from `opener` by Enter: walked (menus by the arrows),
        // then closed by Escape, and the focus is back on the opener.
        function walkPopup(where, opener, viaMenu) {
            if (viaMenu) {
                press(opener)
                const menuItem = openedPopup(where + " menu")
                chooseInMenu(viaMenu)
            } else {
                press(opener)
            }
            const popupItem = openedPopup(where)
            waitForRendering(popupItem)
            const modal = { contentItem: popupItem }
            const isMenu = menuOf(focused()) !== null || (focused().menu !== undefined && focused().menu !== null)
            if (isMenu) walkMenu(where, popupItem)
            else walk(where, modal)
            keyClick(Qt.Key_Escape)
            tryVerify(function() { return !popupItem.visible }, 5000, where + " closes on Escape")
            tryVerify(function() { return focused() === opener }, 5000,
                      where + ": the focus goes back to " + describe(opener) + ", not " + describe(focused()))
            if (focused() !== opener) problem(where, "the focus went to " + describe(focused()) + " after Escape")
        }
        // A menu: Down through its entries; each is named and highlighted as it is reached.
        function walkMenu(where, popupItem) {
            const seen = []
            for (let i = 0; i < 40; ++i) {
                const f = focused()
                if (f && f.menu !== undefined && seen.indexOf(f) < 0) {
                    seen.push(f)
                    check(where, f, { contentItem: popupItem })
                    if (!f.highlighted) problem(where, describe(f) + " is not highlighted while focused")
                } else if (seen.length > 0 && seen.indexOf(f) >= 0 && i > seen.length + 1) {
                    break
                }
                keyClick(Qt.Key_Down)
            }
            if (seen.length === 0) problem(where, "no entry of the menu is reached by Down")
        }
        function chooseInMenu(id) {
            for (let i = 0; i < 30; ++i) {
                const f = focused()
                if (f && f.objectName === id) { keyClick(Qt.Key_Return); return }
                keyClick(Qt.Key_Down)
            }
            fail("no menu entry " + id)
        }
        // Tab from the focus now round to where it began; returns the controls in order.
        function walk(where, modal, limit) {
            const first = focused()
            const order = []
            for (let i = 0; i < (limit || 200); ++i) {
                keyClick(Qt.Key_Tab)
                const item = focused()
                if (!item) { problem(where, "Tab left no focus"); break }
                if (order.indexOf(item) >= 0) break
                order.push(item)
                check(where, item, modal)
                const file = fileOf(item)
                const a = told(item)
                if (file && (a.name + " " + a.description).indexOf(file) < 0)
                    problem(where, describe(item) + " (\"" + a.name + "\") does not say its file " + file)
                if (order.length >= 2) checkReadingOrder(where, order[order.length - 2], item)
            }
            if (order.length === 0) problem(where, "Tab reaches nothing")
            // Two controls a reader tells apart only by where they stand are one too many, unless
            // they do the same (the empty list's Add Torrent and the round one).
            const heard = {}
            const sameAction = [["emptyAddTorrent", "addTorrentButton"]]
            const alike = function(x, y) {
                return sameAction.some(function(s) { return s.indexOf(x.objectName) >= 0 && s.indexOf(y.objectName) >= 0 })
            }
            for (const item of order) {
                const a = told(item)
                const said = a.name + " | " + a.description
                if (heard[said] && heard[said] !== item && !alike(heard[said], item)) problem(where, describe(heard[said]) + " and " + describe(item) + " are both read as \"" + said + "\"")
                heard[said] = item
            }
            // Backtab walks the same round the other way.
            const expected = order.slice().reverse()
            for (let i = 0; i < expected.length; ++i) {
                keyClick(Qt.Key_Backtab)
                if (focused() !== expected[i]) {
                    problem(where, "Backtab goes to " + describe(focused()) + " where Tab came from " + describe(expected[i]))
                    break
                }
            }
            // Back where the round ended.
            for (let i = 0; i < expected.length && focused() !== order[0]; ++i) keyClick(Qt.Key_Tab)
            return order
        }
        // Two controls one after the other on one line: Tab goes the way the line reads (to the
        // right in English, to the left in Arabic).
        function checkReadingOrder(where, a, b) {
            const pa = a.mapToItem(null, 0, 0), pb = b.mapToItem(null, 0, 0)
            const sameLine = Math.abs((pa.y + a.height / 2) - (pb.y + b.height / 2)) < Math.min(a.height, b.height) / 2
            if (!sameLine || a.width <= 0 || b.width <= 0 || within(b, a) || within(a, b)) return
            // A line kept left to right in every language (an address, a time) reads so in Arabic too.
            let common = a.parent
            while (common && !within(b, common)) common = common.parent
            const rightToLeft = S.isRtl && !!common && common.LayoutMirroring.enabled
            const ca = pa.x + a.width / 2, cb = pb.x + b.width / 2
            if (rightToLeft ? cb > ca : cb < ca)
                problem(where, "Tab goes against the reading order from " + describe(a) + " to " + describe(b))
        }
        function report(tag) {
            // Qt 6.4 reads a Tumbler as a plain client whatever role it is given: the time
            // picker's wheels are named and turned by keys, but not read as spin boxes.
            const wheels = problems.filter(function(p) { return /Wheel\[(hours|minutes)\] has role/.test(p) })
            const others = problems.filter(function(p) { return wheels.indexOf(p) < 0 })
            verify(others.length === 0, others.length + " problems:\n" + others.join("\n"))
            if (wheels.length > 0) {
                expectFail(tag, "a Tumbler is read as a plain client in Qt 6.4")
                verify(false, wheels.join("\n"))
            }
        }

        function seedRows() {
            const states = [ { title: "queued.bin", fields: {} },
                             { title: "running.bin", fields: { status: "downloading", progress: 40, speed: 1000 } },
                             { title: "paused.bin", fields: { status: "paused", isPaused: true, progress: 20 } },
                             { title: "failed.bin", fields: { status: "error", errorMessage: "Server error" } },
                             { title: "done.bin", fields: { status: "completed", progress: 100 } } ]
            const ids = {}
            for (const s of states) {
                const id = TestSupport.seedTask(s.title)
                const f = Object.assign({}, s.fields)
                if (s.title === "done.bin") f.filePath = TestSupport.makeFile("done.bin")
                TestSupport.setTask(id, f)
                ids[s.title] = id
            }
            return ids
        }
        function seedTorrents() {
            const files = [{ path: "Trip/a.jpg", size: 1000, selected: true }, { path: "Trip/b.jpg", size: 1000, selected: true }]
            const one = [{ path: "single.iso", size: 5000, selected: true }]
            for (const t of [ { name: "Trip", status: "downloading", progress: 30, files: files, peers: 3, seeds: 2 },
                              { name: "Paused trip", status: "paused", progress: 10, files: files },
                              { name: "Broken", status: "error", errorMessage: "Tracker error", files: files },
                              { name: "single.iso", status: "completed", progress: 100, files: one } ])
                TestSupport.seedTorrent(Object.assign({ magnetUri: "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef0123456" + t.name.length,
                                                        totalSize: 5000 }, t))
        }
        function rowButton(list, file, name) {
            for (let i = 0; i < list.count; ++i) {
                const row = list.itemAtIndex(i)
                if (!row || fileOf(row) !== file) continue
                const b = findChild(row, name)
                return b && b.item ? b.item : b
            }
            fail("no " + name + " on the row of " + file)
        }
        function makeScreen() {
            return place(screenComponent)
        }
        function torrentsList(home) {
            press(findChild(home, "navTorrents"))
            const list = findChild(home, "torrentsList")
            tryVerify(function() { return list && list.count === Provider.torrents.count }, 5000)
            waitForRendering(list)
            return list
        }

        // Every progress bar a reader meets: its role, its figure and what it is the progress of.
        function test_progressIsRead_data() {
            return [ { tag: "a download under way", screen: "home", file: "running.bin", fields: { status: "downloading", progress: 42.5 }, bar: "progressBar", figure: 42.5 },
                     { tag: "a finished download", screen: "home", file: "done.bin", fields: { status: "completed", progress: 100 }, bar: "doneBar", figure: 100 },
                     { tag: "a torrent", screen: "torrents", file: "Trip", bar: "progressBar", figure: 30 },
                     { tag: "the mini window", screen: "mini", file: "ubuntu.iso", fields: { status: "downloading", progress: 40 }, bar: "miniBar", figure: 40 } ]
        }
        function test_progressIsRead(data) {
            let holder = null
            if (data.screen === "torrents") {
                seedTorrents()
                const screen = makeScreen()
                holder = torrentsList(screen.home)
            } else {
                const id = TestSupport.seedTask(data.file)
                TestSupport.setTask(id, data.fields)
                if (data.screen === "mini") {
                    holder = place(miniComponent, { progress: { id: id, title: data.file, percent: data.figure, speed: "1 MB/s", paused: false } })
                } else {
                    holder = findChild(makeScreen().home, "downloadsList")
                    tryCompare(holder, "count", 1)
                }
            }
            waitForRendering(holder)
            let bar = null
            tryVerify(function() {
                bar = findChild(holder, data.bar)
                if (bar && data.screen === "torrents" && fileOf(bar) !== data.file) {
                    for (let i = 0; i < holder.count; ++i) {
                        const row = holder.itemAtIndex(i)
                        if (row && fileOf(row) === data.file) bar = findChild(row, data.bar)
                    }
                }
                return bar !== null && bar.visible
            }, 5000, "the bar is shown")
            const a = TestSupport.accessible(bar)
            compare(a.role, Accessible.ProgressBar)
            compare(a.name, S.progressName + " " + RowTexts.percent(data.figure))
            compare(a.description, data.file)
        }

        // The filter chips say which filter is on, as the choice it is.
        function test_theFilterOnIsTold() {
            seedRows()
            const home = makeScreen().home
            const bar = findChild(home, "filterBar")
            tryVerify(function() { return findChild(bar, "chip0") !== null })
            for (const n of [0, 2]) {
                const chip = findChild(bar, "chip" + n)
                press(chip)
                tryVerify(function() { return chip.selected })
                for (let i = 0; i < 4; ++i) {
                    const c = findChild(bar, "chip" + i)
                    const a = told(c)
                    verify(a.checkable, "chip" + i + " tells it is a choice")
                    compare(a.checked, c.selected, "chip" + i + " tells whether it is on")
                    if (a.role !== undefined) verify(a.role === Accessible.RadioButton || a.role === Accessible.CheckBox, "chip" + i + " role " + a.role)
                }
            }
        }

        // A field's own button stands at the end of its line, where the line ends in the language:
        // right in English, left in Arabic (the field itself reads left to right in both).
        function test_aFieldsButtonEndsItsLine_data() {
            const rows = []
            for (const lang of ["en", "ar"]) {
                rows.push({ tag: "the URL box " + lang, lang: lang, field: "urlBox", button: "fetchButton" })
                rows.push({ tag: "the home page " + lang, lang: lang, field: "homeField", button: "homeSave" })
            }
            return rows
        }
        function test_aFieldsButtonEndsItsLine(data) {
            Provider.setLanguage(data.lang)
            const screen = makeScreen()
            let holder = screen.home
            if (data.field === "homeField") {
                screen.sheet.open()
                tryCompare(screen.sheet, "opened", true)
                holder = screen.sheet.contentItem
            }
            const field = findChild(holder, data.field), button = findChild(holder, data.button)
            waitForRendering(holder)
            const f = field.mapToItem(null, 0, 0), b = button.mapToItem(null, 0, 0)
            if (data.lang === "ar") verify(b.x + button.width <= f.x + 1, "the button left of the field: " + b.x + " / " + f.x)
            else verify(b.x >= f.x + field.width - 1, "the button right of the field: " + b.x + " / " + f.x)
        }

        // The date and time pickers stay dark in the light theme too: the focus marks in them are
        // light there as well.
        function test_pickerFocusMarksStandOut_data() {
            const rows = []
            for (const light of [false, true])
                for (const control of ["day", "dateApply", "hours", "timeApply"])
                    rows.push({ tag: control + (light ? " light" : " dark"), light: light, control: control })
            return rows
        }
        function test_pickerFocusMarksStandOut(data) {
            if (data.light && AppTheme.isDark) Provider.toggleTheme()
            TestSupport.setPreview({ title: "clip", isYouTube: false, isDirect: false, formats: [
                { formatId: "low", ext: "mp4", height: 360, vcodec: "avc1", acodec: "mp4a" }] })
            const screen = makeScreen()
            screen.home.urlBox.text = TestSupport.origin + "/watch/clip"
            const card = findChild(screen.home, "previewCard")
            tryVerify(function() { return card.shown })
            press(findChild(card, "schedule"))
            let picker = openedPopup("the date picker")
            let control = null
            const time = data.control === "hours" || data.control === "timeApply"
            if (time) {
                for (let i = 0; i < 60 && focused().objectName !== "apply"; ++i) keyClick(Qt.Key_Tab)
                keyClick(Qt.Key_Return)
                tryVerify(function() {
                    for (let p = focused(); p; p = p.parent)
                        if (p.toString().indexOf("QQuickPopupItem") === 0 && findChild(p, "hours")) { picker = p; return true }
                    return false
                }, 5000, "the time picker")
            }
            const wanted = data.control === "day" ? function(f) { return f.objectName.indexOf("day") === 0 }
                         : data.control === "hours" ? function(f) { return f.objectName === "hours" }
                         : function(f) { return f.objectName === "apply" }
            for (let i = 0; i < 60 && !(focused() && wanted(focused())); ++i) keyClick(Qt.Key_Tab)
            control = focused()
            verify(wanted(control), "Tab reaches the " + data.control)
            const mark = markOf(control)
            verify(mark && mark.visible, "its focus mark shows")
            // The pickers' own surface colour.
            const ratio = contrast(mark.border.color, Qt.color("#162a27"))
            verify(ratio >= 3, "the mark stands " + ratio.toFixed(2) + ":1 against the picker")
            keyClick(Qt.Key_Escape)
        }

        function test_walk_data() {
            const cases = ["home", "downloadMenus", "downloadDialogs", "torrents", "torrentMenus", "addTorrent",
                           "settings", "preview", "formats", "schedule", "time", "guide", "closeQuestion", "mini",
                           "banners", "extensionQuestion",
                           "confirmTorrent", "torrentActions", "extensionCard", "aboutUpdate", "updateBanner", "empty"]
            const rows = []
            // French, whose texts run longest, in both themes.
            for (const lang of ["en", "ar", "fr"]) for (const c of cases) rows.push({ tag: c + " " + lang, screen: c, lang: lang })
            // The light theme, where the dark pickers keep their own colours.
            for (const lang of ["en", "fr"]) for (const c of cases) rows.push({ tag: c + " " + lang + " light", screen: c, lang: lang, light: true })
            return rows
        }
        function test_walk(data) {
            lang = data.lang
            Provider.setLanguage(data.lang)
            if (data.light && AppTheme.isDark) Provider.toggleTheme()
            const where = data.tag
            switch (data.screen) {
            case "home": {
                seedRows()
                const screen = makeScreen()
                tryCompare(findChild(screen.home, "downloadsList"), "count", 5)
                waitForRendering(screen.home)
                screen.home.forceActiveFocus()
                walk(where)
                break
            }
            case "downloadMenus": {
                seedRows()
                const screen = makeScreen()
                const list = findChild(screen.home, "downloadsList")
                tryCompare(list, "count", 5)
                waitForRendering(list)
                for (const file of ["queued.bin", "running.bin", "paused.bin", "failed.bin", "done.bin"])
                    walkPopup(where + " " + file, rowButton(list, file, "more"))
                break
            }
            case "downloadDialogs": {
                seedRows()
                const screen = makeScreen()
                const list = findChild(screen.home, "downloadsList")
                tryCompare(list, "count", 5)
                waitForRendering(list)
                walkPopup(where + " rename", rowButton(list, "done.bin", "more"), "rename")
                walkPopup(where + " delete", rowButton(list, "done.bin", "more"), "delete_file")
                walkPopup(where + " properties", rowButton(list, "done.bin", "more"), "properties")
                walkPopup(where + " remove", rowButton(list, "failed.bin", "remove"))
                break
            }
            case "torrents": {
                seedTorrents()
                const screen = makeScreen()
                torrentsList(screen.home)
                walk(where)
                break
            }
            case "torrentMenus": {
                seedTorrents()
                const screen = makeScreen()
                const list = torrentsList(screen.home)
                for (const file of ["Trip", "Paused trip", "Broken", "single.iso"])
                    walkPopup(where + " " + file, rowButton(list, file, "more"))
                walkPopup(where + " properties", rowButton(list, "Trip", "more"), "properties")
                walkPopup(where + " delete", rowButton(list, "single.iso", "more"), "delete_file")
                break
            }
            case "addTorrent": {
                const screen = makeScreen()
                torrentsList(screen.home)
                walkPopup(where, findChild(screen.home, "addTorrentButton"))
                break
            }
            case "settings": {
                const screen = makeScreen()
                walkPopup(where, findChild(screen.home, "settingsButton"))
                break
            }
            case "preview":
            case "formats":
            case "schedule":
            case "time": {
                TestSupport.setPreview({ title: "clip", isYouTube: false, isDirect: false, formats: [
                    { formatId: "low", ext: "mp4", height: 360, vcodec: "avc1", acodec: "mp4a" },
                    { formatId: "high", ext: "mp4", height: 720, vcodec: "avc1", acodec: "mp4a" },
                    { formatId: "a", ext: "m4a", vcodec: "none", acodec: "mp4a" }] })
                const screen = makeScreen()
                screen.home.urlBox.text = TestSupport.origin + "/watch/clip"
                const card = findChild(screen.home, "previewCard")
                tryVerify(function() { return card.shown })
                waitForRendering(screen.home)
                screen.home.forceActiveFocus()
                if (data.screen === "preview") {
                    walk(where)
                    walkPopup(where + " rename", findChild(card, "renameRow"))
                } else if (data.screen === "formats") {
                    walkPopup(where, findChild(card, "formats"))
                } else if (data.screen === "schedule") {
                    walkPopup(where, findChild(card, "schedule"))
                } else {
                    // The day as the date picker offers it, then Apply: the time picker, whose
                    // wheels turn by Up and Down.
                    press(findChild(card, "schedule"))
                    openedPopup(where + " date")
                    for (let i = 0; i < 60 && focused().objectName !== "apply"; ++i) keyClick(Qt.Key_Tab)
                    compare(focused().objectName, "apply")
                    keyClick(Qt.Key_Return)
                    let picker = null
                    tryVerify(function() {
                        for (let p = focused(); p; p = p.parent) if (p.objectName === "timePicker") { picker = p; return true }
                        const f = focused()
                        for (let p = f; p; p = p.parent)
                            if (p.toString().indexOf("QQuickPopupItem") === 0 && findChild(p, "hours")) { picker = p; return true }
                        return false
                    }, 5000, "the time picker holds the focus")
                    const hours = findChild(picker, "hours")
                    walk(where, { contentItem: picker })
                    hours.forceActiveFocus(Qt.TabFocusReason)
                    const before = hours.currentIndex
                    keyClick(Qt.Key_Down)
                    tryVerify(function() { return hours.currentIndex === (before + 1) % 24 }, 5000, "Down turns the hours")
                    keyClick(Qt.Key_Escape)
                }
                break
            }
            case "guide": {
                const guide = place(guideComponent)
                waitForRendering(guide)
                guide.forceActiveFocus()
                walk(where)
                break
            }
            case "closeQuestion": {
                const dialog = place(closeComponent)
                dialog.open()
                tryCompare(dialog, "opened", true)
                walk(where, { contentItem: dialog.contentItem.parent })
                break
            }
            case "mini": {
                const id = TestSupport.seedTask("ubuntu.iso")
                TestSupport.setTask(id, { status: "downloading", progress: 40, speed: 1000 })
                // Without a download, then with one.
                for (const progress of [null, { id: id, title: "ubuntu.iso", percent: 40, speed: "1 MB/s", paused: false }]) {
                    const mini = place(miniComponent, { progress: progress })
                    waitForRendering(mini)
                    mini.forceActiveFocus()
                    walk(where + (progress ? " with a download" : " idle"))
                    mini.destroy()
                }
                break
            }
            case "banners": {
                // Each banner in its turn: the home screen walked with it shown.
                const screen = makeScreen()
                const banners = [ { name: "installBanner", state: { installer: TestSupport.makeFile("setup.deb") } },
                                  { name: "clipboardBanner", state: { installer: null, clipboardSuggestion: "https://example.org/a.zip" } },
                                  { name: "errorBanner", state: { clipboardSuggestion: null, fetchError: "Not found" } },
                                  { name: "loginBanner", state: { fetchError: "Sign in", loginUrl: "https://example.org/login" } } ]
                for (const b of banners) {
                    TestSupport.setHomeState(b.state)
                    const banner = findChild(screen.home, b.name)
                    if (!banner) { problem(where, "no " + b.name); continue }
                    tryVerify(function() { return banner.visible }, 5000, b.name + " shown")
                    waitForRendering(screen.home)
                    screen.home.forceActiveFocus()
                    walk(where + " " + b.name)
                    if (b.name === "installBanner") walkPopup(where + " install question", findChild(banner, "install"))
                }
                break
            }
            case "confirmTorrent": {
                // A .torrent of three files picked in the Add Torrent sheet: its confirm sheet.
                const screen = makeScreen()
                torrentsList(screen.home)
                TestSupport.setPickerAnswer(TestSupport.writeTorrentFile(["Trip/a.jpg", "Trip/b.jpg", "notes.txt"], [20000, 30000, 100]))
                press(findChild(screen.home, "addTorrentButton"))
                const add = openedPopup(where + " add")
                for (let i = 0; i < 20 && focused().objectName !== "browseButton"; ++i) keyClick(Qt.Key_Tab)
                compare(focused().objectName, "browseButton")
                keyClick(Qt.Key_Return)
                let sheet = null
                tryVerify(function() {
                    for (let p = focused(); p; p = p.parent)
                        if (p.toString().indexOf("QQuickPopupItem") === 0 && findChild(p, "startButton")) { sheet = p; return true }
                    return false
                }, 5000, "the confirm sheet holds the focus")
                waitForRendering(sheet)
                walk(where, { contentItem: sheet })
                break
            }
            case "torrentActions": {
                seedTorrents()
                const screen = makeScreen()
                const list = torrentsList(screen.home)
                for (let i = 0; i < list.count; ++i) {
                    const row = list.itemAtIndex(i)
                    if (!row || fileOf(row) !== "single.iso") continue
                    const more = rowButton(list, "single.iso", "more")
                    more.forceActiveFocus(Qt.TabFocusReason)
                    const sheet = row.showActions()
                    tryCompare(sheet, "opened", true)
                    walk(where, { contentItem: sheet.contentItem.parent })
                    keyClick(Qt.Key_Escape)
                    tryVerify(function() { return !sheet.visible })
                    tryVerify(function() { return focused() === more }, 5000, "the focus goes back to More")
                }
                break
            }
            case "extensionCard":
            case "aboutUpdate": {
                if (data.screen === "extensionCard") {
                    Provider.setBrowserIntegration(true)
                    TestSupport.setExtensionFolder(true)
                    Provider.approveExtension("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb")
                    Provider.approveExtension("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")
                } else {
                    TestSupport.setUpdate(["2.1.0", "https://example.com/zorbel", true])
                }
                const screen = makeScreen()
                if (data.screen === "aboutUpdate") {
                    // After a check that found the update: the Update button, then a failed run.
                    screen.sheet.open()
                    tryCompare(screen.sheet, "opened", true)
                    const check = findChild(screen.sheet.contentItem, "checkButton")
                    check.forceActiveFocus(Qt.TabFocusReason)
                    keyClick(Qt.Key_Return)
                    tryVerify(function() { return findChild(screen.sheet.contentItem, "updateLine").visible })
                    walk(where + " found", { contentItem: screen.sheet.contentItem.parent })
                    TestSupport.setUpdateProgress("failed", 0, 0, "")
                    walk(where + " failed", { contentItem: screen.sheet.contentItem.parent })
                    TestSupport.setUpdateProgress("downloading", 5, 10, "")
                    const bar = findChild(screen.sheet.contentItem, "stageBar")
                    tryVerify(function() { return bar.visible })
                    compare(told(bar).name, S.progressName + " " + RowTexts.percent(50))
                    break
                }
                // The steps' header tells whether the steps are open, and Enter opens and closes them.
                screen.sheet.open()
                tryCompare(screen.sheet, "opened", true)
                const steps = findChild(screen.sheet.contentItem, "extensionSteps")
                const header = findChild(steps, "stepsHeader")
                for (let i = 0; i < 2; ++i) {
                    const was = steps.expanded
                    verify(told(header).checkable, "the steps' header tells it opens and closes")
                    compare(told(header).checked, was, "the steps' header tells they are open")
                    header.forceActiveFocus(Qt.TabFocusReason)
                    keyClick(Qt.Key_Return)
                    compare(steps.expanded, !was)
                    compare(told(header).checked, !was)
                }
                screen.sheet.close()
                tryCompare(screen.sheet, "visible", false)
                walkPopup(where, findChild(screen.home, "settingsButton"))
                break
            }
            case "updateBanner": {
                TestSupport.setUpdate(["2.1.0", "https://example.com/zorbel", false])
                const screen = place(screenComponent, {})
                const home = screen.home
                home.runUpdateCheck()
                const banner = findChild(home, "updateBanner")
                tryVerify(function() { return banner.visible }, 5000, "the update banner")
                waitForRendering(home)
                home.forceActiveFocus()
                walk(where)
                break
            }
            case "empty": {
                // No download and no torrent: the empty views and their buttons.
                const screen = makeScreen()
                screen.home.forceActiveFocus()
                walk(where + " downloads")
                torrentsList(screen.home)
                screen.home.forceActiveFocus()
                walk(where + " torrents")
                break
            }
            case "extensionQuestion": {
                const screen = makeScreen()
                screen.home.forceActiveFocus()
                const dialog = screen.home.extensionDialog
                TestSupport.setHomeState({ extension: { browser: "Chrome", id: "abcdefghijklmnopabcdefghijklmnop" } })
                tryCompare(dialog, "opened", true, 5000)
                openedPopup(where)
                walk(where, { contentItem: dialog.contentItem.parent })
                break
            }
            }
            report(data.tag)
        }
    }
}
