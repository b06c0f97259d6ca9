import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorbel

// A date picker: a month with its weekday row, the months before and after reachable within the
// first and last selectable dates, days outside them disabled. Dark in both themes. Apply closes it
// with the chosen day (chosen), Cancel or a tap outside without one.
Dialog {
    id: dialog
    objectName: "datePicker"

    property string helpText
    // {year, month (1-12), day}
    property var firstDate
    property var lastDate
    property var chosen

    signal picked(var date)

    modal: true
    // The page behind dims the same in both themes.
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
    anchors.centerIn: Overlay.overlay
    width: 340
    padding: 16
    // The dark scheme in either theme: the dark card and text colours of the palette.
    Material.theme: Material.Dark
    Material.accent: AppTheme.primary
    Material.background: "#162a27"
    Material.foreground: "#e0f4f2"
    // Its own panel: the style's draws nothing with the software renderer (its shadow needs
    // OpenGL), which left the picker's figures over the page.
    background: Rectangle { radius: 16; color: "#162a27" }

    function _key(d) { return d.year * 10000 + d.month * 100 + d.day }
    function selectable(d) { return _key(d) >= _key(firstDate) && _key(d) <= _key(lastDate) }
    function openAt(initial) {
        chosen = initial
        grid.year = initial.year
        grid.month = initial.month - 1
        open()
    }

    onAccepted: dialog.picked(dialog.chosen)

    contentItem: ColumnLayout {
        // Dark in both themes: focus marks here take its light text colour.
        readonly property bool darkSurface: true
        spacing: 8
        Label {
            text: dialog.helpText
            font.pixelSize: 12
            color: "#b0c8c4"
        }
        Label {
            objectName: "chosenDate"
            // In the digits the rest of the screens use (the grid's too), also in Arabic.
            text: dialog.chosen ? new Date(dialog.chosen.year, dialog.chosen.month - 1, dialog.chosen.day)
                                      .toLocaleDateString(Qt.locale(Provider.settings.language), Locale.ShortFormat)
                                      .replace(/[\u0660-\u0669]/g, function(d) { return String(d.charCodeAt(0) - 0x0660) })
                                : ""
            font.pixelSize: 22
            font.weight: Font.DemiBold
            color: "white"
        }
        RowLayout {
            Layout.fillWidth: true
            FlatToolButton {
                objectName: "previousMonth"
                // Named by the month it shows.
                Accessible.name: grid.locale.standaloneMonthName(grid.month === 0 ? 11 : grid.month - 1)
                enabled: grid.year * 12 + grid.month > dialog.firstDate.year * 12 + dialog.firstDate.month - 1
                contentItem: Icon { name: "chevron_left"; mirror: true; color: parent.enabled ? "white" : "#55706c" }
                onClicked: {
                    if (grid.month === 0) { grid.month = 11; grid.year -= 1 } else grid.month -= 1
                }
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                objectName: "monthTitle"
                // In the screen's language: the grid's own title keeps the language it was made in.
                text: grid.locale.standaloneMonthName(grid.month) + " " + grid.year
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: "white"
            }
            FlatToolButton {
                objectName: "nextMonth"
                Accessible.name: grid.locale.standaloneMonthName(grid.month === 11 ? 0 : grid.month + 1)
                enabled: grid.year * 12 + grid.month < dialog.lastDate.year * 12 + dialog.lastDate.month - 1
                contentItem: Icon { name: "chevron_right"; mirror: true; color: parent.enabled ? "white" : "#55706c" }
                onClicked: {
                    if (grid.month === 11) { grid.month = 0; grid.year += 1 } else grid.month += 1
                }
            }
        }
        DayOfWeekRow {
            Layout.fillWidth: true
            locale: grid.locale
            delegate: Label {
                required property string narrowName
                text: narrowName
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 11
                color: "#7aaaa4"
            }
        }
        MonthGrid {
            id: grid
            objectName: "monthGrid"
            Layout.fillWidth: true
            // The days take the focus, not the grid around them.
            focusPolicy: Qt.NoFocus
            activeFocusOnTab: false
            locale: Qt.locale(Provider.settings.language)
            delegate: AbstractButton {
                id: day
                required property var model
                readonly property var value: ({ year: model.year, month: model.month + 1, day: model.day })
                readonly property bool inMonth: model.month === grid.month
                readonly property bool isChosen: !!dialog.chosen && dialog._key(value) === dialog._key(dialog.chosen)
                objectName: inMonth ? "day" + model.day : ""
                FocusMark { gap: 0; controlRadius: day.height / 2 }
                Accessible.name: inMonth ? new Date(model.year, model.month, model.day).toLocaleDateString(grid.locale, Locale.LongFormat) : ""
                Accessible.selectable: true
                Accessible.selected: isChosen
                enabled: inMonth && dialog.selectable(value)
                implicitHeight: 36
                background: Rectangle {
                    anchors.centerIn: parent
                    width: 34
                    height: 34
                    radius: 17
                    color: day.isChosen ? AppTheme.primary : "transparent"
                }
                contentItem: Label {
                    text: day.inMonth ? day.model.day : ""
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.pixelSize: 13
                    color: day.isChosen ? "white" : (day.enabled ? "#e0f4f2" : "#3d6460")
                }
                onClicked: dialog.chosen = value
            }
        }
    }

    footer: DialogButtonBox {
        readonly property bool darkSurface: true
        background: Item {} // the panel shows through
        DialogButton { text: S.cancel; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
        DialogButton { objectName: "apply"; text: S.apply; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
    }
}
