import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// One switch of the in-app browser's settings: an icon (in the accent colour while on), a text and
// a switch showing the stored setting `key`; a flip hands the new value to `toggled`.
RowLayout {
    id: row

    property string key
    property string iconName
    property string text
    signal toggled(bool on)

    readonly property bool value: Provider.settings[key] === true

    Layout.fillWidth: true
    Icon { name: row.iconName; color: row.value ? AppTheme.primary : AppTheme.textHint }
    Label { Layout.fillWidth: true; text: row.text; color: AppTheme.textPrimary }
    ZorbelSwitch {
        objectName: row.key
        checked: row.value
        Accessible.name: row.text
        onToggled: {
            const on = checked
            checked = Qt.binding(function() { return row.value })
            row.toggled(on)
        }
    }
}
