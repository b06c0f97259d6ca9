import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorbel

// The bar under the Downloads tab: the number of tasks, the active, queued, paused and completed
// counts (each only above 0), the total speed while there is one, and "Clear Completed" while a task
// is completed, which removes the completed, failed and cancelled tasks at once.
Rectangle {
    id: bar
    objectName: "statusBar"

    readonly property var counts: Provider.statusCounts

    implicitHeight: 30
    color: AppTheme.surface
    Behavior on color { ColorAnimation { duration: 200 } }

    // A soft shadow above the bar.
    Rectangle {
        anchors.bottom: parent.top
        width: parent.width
        height: 4
        gradient: Gradient {
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 1; color: Qt.rgba(0, 0, 0, AppTheme.isDark ? 0.25 : 0.08) }
        }
    }

    component Count: Row {
        property string kind
        property string iconName
        property color tint
        property int value
        objectName: kind + "Count"
        visible: value > 0
        spacing: 3
        Icon { name: parent.iconName; size: 13; color: parent.tint; anchors.verticalCenter: parent.verticalCenter }
        Label {
            objectName: "value"
            text: parent.value
            font.pixelSize: 12
            color: parent.tint
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 4
        spacing: 12

        Label {
            objectName: "total"
            text: S.total + ": " + bar.counts.total
            font.pixelSize: 12
            color: AppTheme.textHint
        }
        Count { kind: "active"; iconName: "download"; tint: AppTheme.primary; value: bar.counts.active }
        Count { kind: "queued"; iconName: "hourglass_empty"; tint: AppTheme.accent; value: bar.counts.queued }
        Count { kind: "paused"; iconName: "pause"; tint: AppTheme.warning; value: bar.counts.paused }
        Count { kind: "completed"; iconName: "check_circle"; tint: AppTheme.success; value: bar.counts.completed }
        Row {
            objectName: "speed"
            visible: Provider.totalSpeed !== ""
            spacing: 3
            Icon { name: "speed"; size: 13; color: AppTheme.primary; anchors.verticalCenter: parent.verticalCenter }
            Label {
                text: Provider.totalSpeed
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: AppTheme.primary
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Item { Layout.fillWidth: true }
        FlatToolButton {
            objectName: "clearCompleted"
            Accessible.name: S.clearDone
            visible: Provider.hasCompleted
            Layout.preferredHeight: 28
            padding: 4
            leftPadding: 8
            rightPadding: 8
            contentItem: Label {
                text: S.clearDone
                font.pixelSize: 12
                color: AppTheme.error
                verticalAlignment: Text.AlignVCenter
            }
            onClicked: Provider.clearCompleted()
        }
    }
}
