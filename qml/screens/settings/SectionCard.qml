import QtQuick
import QtQuick.Layouts
import Zorbel

// A card of the settings sheet holding one section's controls in a column.
Rectangle {
    default property alias content: column.data
    property alias column: column
    property real padding: 12

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 2 * padding
    radius: 12
    color: AppTheme.surface
    border.width: 1
    border.color: AppTheme.border
    Behavior on color { ColorAnimation { duration: 200 } }

    ColumnLayout {
        id: column
        x: parent.padding
        y: parent.padding
        width: parent.width - 2 * parent.padding
        spacing: 8
    }
}
