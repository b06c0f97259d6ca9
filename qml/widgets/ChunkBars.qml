import QtQuick
import Zorbel

// One thin bar per chunk of a download, of equal width in one line, 2 apart: a 3-high track in the
// border colour filled from the start edge to the chunk's share. A full bar is in the success
// colour; the others run from the brand colour (first) to the accent colour (last).
Item {
    id: bars
    objectName: "chunkBars"

    property var values: []
    readonly property int count: values ? values.length : 0

    implicitHeight: 3
    implicitWidth: 120

    function fillColor(index) {
        const f = Math.max(0, Math.min(1, values[index] / 100))
        if (f >= 1) return AppTheme.success
        const t = count > 1 ? index / (count - 1) : 0
        const a = AppTheme.primary, b = AppTheme.accent
        return Qt.rgba(a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, 1)
    }

    Row {
        anchors.fill: parent
        spacing: 2
        Repeater {
            model: bars.count
            Rectangle {
                required property int index
                objectName: "chunk" + index
                width: bars.count > 0 ? (bars.width - 2 * (bars.count - 1)) / bars.count : 0
                height: 3
                radius: 2
                color: AppTheme.border
                Rectangle {
                    objectName: "fill"
                    height: parent.height
                    radius: 2
                    width: parent.width * Math.max(0, Math.min(1, bars.values[index] / 100))
                    color: bars.fillColor(index)
                    // Fills from the start edge in either writing direction.
                    anchors.left: parent.left
                }
            }
        }
    }
}
