import QtQuick
import QtQuick.Controls
import QtTest
import Zorbel
import ZorbelTest

ThemedPage {
    id: root
    width: 860
    height: 600

    readonly property string link: "https://media.example/watch/1"
    readonly property var youtube: ({
        title: "Mountain Trail", isYouTube: true, deliverableHeights: [720, 360],
        formats: [
            { formatId: "18", ext: "mp4", height: 360, vcodec: "avc1.42001E", acodec: "mp4a.40.2" },
            { formatId: "136", ext: "mp4", height: 720, vcodec: "avc1.4d401f", acodec: "none" },
            { formatId: "140", ext: "m4a", vcodec: "none", acodec: "mp4a.40.2" },
            { formatId: "sb0", ext: "mhtml", vcodec: "none", acodec: "none" },
        ]
    })

    Component {
        id: cardComponent
        MediaPreviewCard { width: 700; url: root.link }
    }
    Component {
        id: spyComponent
        SignalSpy { signalName: "formatPickerShown" }
    }

    TestCase {
        name: "Preview"
        when: windowShown

        function init() { TestSupport.reset() }
        function cleanupTestCase() { TestSupport.reset() }

        function makeCard() {
            const card = createTemporaryObject(cardComponent, root)
            tryVerify(function() { return card.actions.item !== null })
            waitForRendering(card)
            return card
        }

        function chipIds(card) {
            const view = findChild(card.actions.item, "qualityChips")
            tryVerify(function() { return view.count === 0 || view.itemAtIndex(view.count - 1) !== null })
            const out = []
            for (let i = 0; i < view.count; ++i) {
                const chip = view.itemAtIndex(i)
                out.push([chip.text, chip.selected])
            }
            return out
        }

        function test_qualityChipsForDeliverableHeights() {
            TestSupport.setPreview(root.youtube)
            const card = makeCard()
            compare(chipIds(card), [["720p HD", false], ["360p", false], ["Audio Only", false]],
                    "none selected while the chosen height is 1080")
            compare(findChild(card.actions.item, "formatChips").visible, false, "no format chips for YouTube")
            Provider.setQualityHeight(720)
            compare(chipIds(card), [["720p HD", true], ["360p", false], ["Audio Only", false]])
            Provider.setAudioOnly()
            compare(chipIds(card), [["720p HD", false], ["360p", false], ["Audio Only", true]])
        }

        function test_missingThumbnailShowsThePlaceholder() {
            const yt = Object.assign({}, root.youtube, { thumbnail: TestSupport.origin + "/img/missing.jpg" })
            TestSupport.setPreview(yt)
            const card = makeCard()
            const frame = findChild(card, "thumbnail")
            verify(frame.visible)
            tryVerify(function() { return findChild(card, "thumbnailImage").status === Image.Error })
            verify(findChild(card, "thumbnailPlaceholder").visible)
            compare(findChild(card, "fileTile").visible, false)
        }

        function test_customNameEndsWithThePreview() {
            TestSupport.setPreview(root.youtube)
            const card = makeCard()
            card.applyRename("trail")
            compare(card.effectiveName, "trail")
            Provider.clearPreview()
            TestSupport.setPreview(root.youtube)
            compare(card.effectiveName, "Mountain Trail", "a preview shown again starts from its title")
        }

        function test_allSixChipsWithoutKnownHeights() {
            TestSupport.setPreview({ title: "Any", isYouTube: true, formats: [] })
            const card = makeCard()
            compare(chipIds(card).length, 6)
        }

        function test_oneFormatStartsTheDownload() {
            TestSupport.setPreview({ title: "clip", platform: "tiktok",
                                     formats: [{ formatId: "tt_dl", ext: "mp4", height: 720, vcodec: "h264", acodec: "aac" }] })
            const card = makeCard()
            compare(findChild(card.actions.item, "formatChips").visible, false)
            mouseClick(findChild(card.actions.item, "download"))
            tryCompare(Provider.tasks, "count", 1)
            compare(Provider.videoInfo, undefined, "the preview is cleared")
            compare(card.visible, false)
            compare(card.implicitHeight, 0, "without a preview the card takes no space")
        }

        function test_formatPreselectionIsTheHighest() {
            TestSupport.setPreview({ title: "clip", formats: [
                { formatId: "a", ext: "mp4", height: 480, vcodec: "h264", acodec: "aac" },
                { formatId: "b", ext: "mp4", height: 1080, vcodec: "h264", acodec: "aac" },
                { formatId: "c", ext: "m4a", vcodec: "none", acodec: "aac" },
            ] })
            const card = makeCard()
            compare(card.actions.item.selectedFormat, 1)
            verify(findChild(card.actions.item, "format1").selected)
            mouseClick(findChild(card.actions.item, "download"))
            tryCompare(Provider.tasks, "count", 1)
            compare(Provider.tasks.get(0).qualityLabel, "1080p")
        }

        function test_blankRenameKeepsTheName() {
            TestSupport.setPreview({ title: "report.pdf", isDirect: true, viewCount: "1.2 MB",
                                     formats: [{ formatId: "direct", ext: "pdf", filesize: 1258291 }] })
            const card = makeCard()
            compare(findChild(card, "effectiveName").text, "report.pdf")
            compare(findChild(card, "sizeChip").visible, true, "a plain file shows its size once")
            compare(findChild(card, "viewsChip").visible, false)
            compare(findChild(card, "formatsChip").visible, false)

            mouseClick(findChild(card, "renameRow"))
            tryCompare(card.renameDialog, "opened", true)
            const field = card.renameDialog.contentItem
            compare(field.text, "report.pdf")
            field.text = "  annual  "
            card.renameDialog.accept()
            compare(findChild(card, "effectiveName").text, "annual")

            card.rename()
            tryCompare(card.renameDialog, "opened", true)
            field.text = "   "
            card.renameDialog.accept()
            compare(findChild(card, "effectiveName").text, "annual", "a blank name keeps the one before")

            mouseClick(card.actions.item)
            tryCompare(Provider.tasks, "count", 1)
            compare(Provider.tasks.get(0).customName, "annual")
        }

        // The pickers in French and Arabic: the month named in the screen's language, not in the
        // one the grid was made in, each on its own panel (also with the software renderer).
        function test_pickersSpeakTheScreensLanguageOnTheirOwnPanel_data() {
            return [{ tag: "fr", lang: "fr" }, { tag: "ar", lang: "ar" }]
        }
        function test_pickersSpeakTheScreensLanguageOnTheirOwnPanel(data) {
            TestSupport.setClockToday(10, 0)
            TestSupport.setPreview(root.youtube)
            Provider.setLanguage(data.lang) // before the card and its pickers are made
            const card = makeCard()
            mouseClick(findChild(card.actions.item, "schedule"))
            const dates = card.datePicker
            tryCompare(dates, "opened", true)
            const month = dates.chosen.month - 1
            const title = findChild(dates, "monthTitle")
            compare(title.text, Qt.locale(data.lang).standaloneMonthName(month) + " " + dates.chosen.year)
            verify(title.text.indexOf(Qt.locale("en").standaloneMonthName(month)) < 0, "no English month: " + title.text)
            for (const picker of [dates, card.timePicker]) {
                verify(Qt.colorEqual(picker.background.color, "#162a27"), picker.objectName + " panel " + picker.background.color)
                verify(!picker.footer.background || !picker.footer.background.color, picker.objectName + ": no strip of its own")
            }
            dates.reject()
            tryCompare(dates, "visible", false)
            Provider.setLanguage("en")
        }

        function test_scheduleWithAFixedClock() {
            TestSupport.setClockToday(10, 0)
            TestSupport.setPreview(root.youtube)
            const card = makeCard()
            card.customName = "trail"

            mouseClick(findChild(card.actions.item, "schedule"))
            const dates = card.datePicker
            tryCompare(dates, "opened", true)
            const today = new Date()
            const last = new Date(today.getTime() + 30 * 86400000)
            compare(dates.lastDate.day, last.getDate(), "the range ends at today + 30 days")
            compare(dates.lastDate.month, last.getMonth() + 1)
            compare(dates.firstDate.day, today.getDate())
            compare(dates.chosen.day, today.getDate(), "the day of now plus one hour")
            verify(dates.selectable(dates.lastDate))
            const after = new Date(today.getTime() + 31 * 86400000)
            verify(!dates.selectable({ year: after.getFullYear(), month: after.getMonth() + 1, day: after.getDate() }))

            // Today at 09:00: before now, nothing starts.
            dates.accept()
            tryCompare(card.timePicker, "opened", true)
            compare(card.timePicker.hour, 11)
            compare(card.timePicker.minute, 0)
            card.timePicker.hour = 9
            card.timePicker.accept()
            wait(50)
            compare(Provider.tasks.count, 0)
            verify(card.visible, "the card stays")

            // Tomorrow at 09:00: a scheduled task with the custom name.
            card.schedule()
            tryCompare(dates, "opened", true)
            const tomorrow = new Date(today.getTime() + 86400000)
            dates.chosen = { year: tomorrow.getFullYear(), month: tomorrow.getMonth() + 1, day: tomorrow.getDate() }
            dates.accept()
            tryCompare(card.timePicker, "opened", true)
            card.timePicker.hour = 9
            card.timePicker.accept()
            tryCompare(Provider.tasks, "count", 1)
            const task = Provider.tasks.get(0)
            compare(task.status, "scheduled")
            compare(task.customName, "trail")
            compare(task.scheduledAt.getDate(), tomorrow.getDate())
            compare(task.scheduledAt.getHours(), 9)
        }

        function test_formatSheetTabsAndATap() {
            TestSupport.setPreview(root.youtube)
            const card = makeCard()
            const spy = createTemporaryObject(spyComponent, root, { target: card })
            tryVerify(function() { return card.actions.item !== null })
            mouseClick(findChild(card.actions.item, "formats"))
            compare(spy.count, 1)
            const sheet = spy.signalArguments[0][0]
            tryCompare(sheet, "opened", true)
            compare(findChild(sheet.contentItem, "formatCount").text, "4 formats", "a format in no tab still counts")
            compare(sheet.positions(0), [0])
            compare(sheet.positions(1), [1])
            compare(sheet.positions(2), [2])

            sheet.currentTab = 1
            const page = findChild(sheet.contentItem, "page1")
            const row = findChild(page, "formatRow")
            waitForRendering(sheet.contentItem)
            mouseClick(row)
            tryCompare(Provider.tasks, "count", 1)
            compare(Provider.tasks.get(0).qualityLabel, "720p")
            tryVerify(function() { return !sheet.visible }, 3000, "the sheet closed")
            compare(Provider.videoInfo, undefined)
        }

        function test_audioRowsShowTheirTrackNames() {
            const notes = ["Audio 127kbps · English descriptive", "Audio 127kbps · English (original)", "Audio 127kbps · German"]
            TestSupport.setPreview({ title: "Dubbed", isYouTube: true, formats: [
                { formatId: "137_video", ext: "mp4", height: 1080, vcodec: "avc1.640028", acodec: "none" },
                { formatId: "140_audio_en.2", ext: "m4a", vcodec: "none", acodec: "mp4a.40.2", formatNote: notes[0] },
                { formatId: "140_audio_en.4", ext: "m4a", vcodec: "none", acodec: "mp4a.40.2", formatNote: notes[1] },
                { formatId: "140_audio_de.3", ext: "m4a", vcodec: "none", acodec: "mp4a.40.2", formatNote: notes[2] },
            ] })
            const card = makeCard()
            const spy = createTemporaryObject(spyComponent, root, { target: card })
            card.showFormats()
            const sheet = spy.signalArguments[0][0]
            tryCompare(sheet, "opened", true)
            sheet.currentTab = 1
            waitForRendering(sheet.contentItem)
            compare(findChild(findChild(sheet.contentItem, "page1"), "qualityLabel").width, 68, "a height keeps its column")

            sheet.currentTab = 2
            const page = findChild(sheet.contentItem, "page2")
            waitForRendering(sheet.contentItem)
            const rows = []
            for (let i = 0; i < page.children.length; ++i)
                if (page.children[i].objectName === "formatRow") rows.push(page.children[i])
            compare(rows.length, 3)
            for (let i = 0; i < 3; ++i) {
                const label = findChild(rows[i], "qualityLabel")
                compare(label.text, notes[i])
                verify(!label.truncated, "the whole track name shows: " + notes[i])
            }
            mouseClick(rows[1])
            tryCompare(Provider.tasks, "count", 1)
            compare(Provider.tasks.get(0).qualityLabel, notes[1])
            compare(Provider.tasks.get(0).isAudioOnly, true)
        }

        function test_noAudioFormatsShowTheEmptyText() {
            TestSupport.setPreview({ title: "clip", formats: [
                { formatId: "a", ext: "mp4", height: 480, vcodec: "h264", acodec: "aac" },
                { formatId: "b", ext: "mp4", height: 720, vcodec: "h264", acodec: "none" },
            ] })
            const card = makeCard()
            const spy = createTemporaryObject(spyComponent, root, { target: card })
            card.showFormats()
            const sheet = spy.signalArguments[0][0]
            tryCompare(sheet, "opened", true)
            compare(findChild(findChild(sheet.contentItem, "page0"), "empty").visible, false)
            sheet.currentTab = 2
            verify(findChild(findChild(sheet.contentItem, "page2"), "empty").visible)
            sheet.close()
            tryVerify(function() { return !sheet.visible })
            compare(Provider.tasks.count, 0, "closing starts nothing")
        }
    }
}
