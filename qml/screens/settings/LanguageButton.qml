import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// One language button of the settings sheet. Its label is the same in every language; the button of
// the stored language is highlighted (bold text, accent border, a light accent tint). A radio
// button to a screen reader, checked for the stored language; drawn as a button.
RadioButton {
    id: button

    property string lang
    readonly property bool chosen: Provider.settings.language === lang

    objectName: "lang_" + lang
    Layout.fillWidth: true
    implicitHeight: 40
    padding: 0
    spacing: 0
    indicator: null
    autoExclusive: false
    checked: chosen
    onToggled: checked = Qt.binding(function() { return button.chosen })
    Accessible.name: text
    onClicked: Provider.setLanguage(lang)

    FocusMark { controlRadius: 10 }

    background: Rectangle {
        radius: 10
        color: button.chosen ? Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.12) : "transparent"
        border.width: button.chosen ? 1.5 : 1
        border.color: button.chosen ? AppTheme.primary : AppTheme.border
        Behavior on color { ColorAnimation { duration: 150 } }
        Behavior on border.color { ColorAnimation { duration: 150 } }
    }
    contentItem: Label {
        text: button.text
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.bold: button.chosen
        color: button.chosen ? AppTheme.primary : AppTheme.textPrimary
    }
}
