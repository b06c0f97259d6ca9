import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zorbel

// A time picker of hours (00-23) and minutes (00-59) on two wheels. Dark in both themes. Apply
// closes it with the chosen time (picked), Cancel or a tap outside without one.
Dialog {
    id: dialog
    objectName: "timePicker"

    property string helpText
    property alias hour: hours.currentIndex
    property alias minute: minutes.currentIndex

    signal picked(int hour, int minute)

    modal: true
    // The page behind dims the same in both themes.
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
    anchors.centerIn: Overlay.overlay
    width: 300
    padding: 16
    // The dark scheme in either theme: the dark card and text colours of the palette.
    Material.theme: Material.Dark
    Material.accent: AppTheme.primary
    Material.background: "#162a27"
    Material.foreground: "#e0f4f2"
    // Its own panel: the style's draws nothing with the software renderer (its shadow needs
    // OpenGL), which left the picker's figures over the page.
    background: Rectangle { radius: 16; color: "#162a27" }

    function openAt(h, m) {
        hours.currentIndex = h
        minutes.currentIndex = m
        open()
    }

    onAccepted: dialog.picked(hours.currentIndex, minutes.currentIndex)

    component Wheel: Tumbler {
        id: wheel
        // Turned by Up and Down once Tab has reached it; read as its name and the number it shows.
        property string name
        focusPolicy: Qt.StrongFocus
        activeFocusOnTab: true
        Accessible.role: Accessible.SpinBox
        Accessible.name: name
        Accessible.description: (currentIndex < 10 ? "0" : "") + currentIndex
        FocusMark { controlRadius: 8 }
        visibleItemCount: 5
        implicitWidth: 70
        implicitHeight: 180
        delegate: Component {
            Label {
                required property int index
                text: (index < 10 ? "0" : "") + index
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 22
                color: index === Tumbler.tumbler.currentIndex ? "white" : "#7aaaa4"
                opacity: 1.0 - Math.abs(Tumbler.displacement) / 3
            }
        }
    }

    contentItem: ColumnLayout {
        // Dark in both themes: focus marks here take its light text colour.
        readonly property bool darkSurface: true
        spacing: 8
        Label {
            text: dialog.helpText
            font.pixelSize: 12
            color: "#b0c8c4"
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            // Hours before minutes in every language.
            LayoutMirroring.enabled: false
            spacing: 8
            Wheel { id: hours; objectName: "hours"; model: 24; name: S.hoursWheel }
            Label { text: ":"; font.pixelSize: 26; color: "white" }
            Wheel { id: minutes; objectName: "minutes"; model: 60; name: S.minutesWheel }
        }
    }

    footer: DialogButtonBox {
        readonly property bool darkSurface: true
        background: Item {} // the panel shows through
        DialogButton { text: S.cancel; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
        DialogButton { objectName: "apply"; text: S.apply; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
    }
}
