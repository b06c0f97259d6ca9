import QtQuick
import QtQuick.Controls
import Zorbel

// The properties of a download: name, type, status, size, URL and path (both copyable) and the
// time it was added. Follows the task as the provider changes it; empty once the task is gone.
BottomSheet {
    id: sheet
    objectName: "taskProperties"

    property string taskId
    // The task as it stands (a row of Provider.tasks), or an empty map.
    readonly property var task: Provider.revision, Provider.tasks.get(Provider.tasks.indexOf(taskId))
    property string statusText

    parent: Overlay.overlay
    initialFraction: 0.6
    minFraction: 0.3
    maxFraction: 1.0
    cornerRadius: 16

    PropRow {
        objectName: "propName"
        width: parent.width
        label: S.propName
        // The file's whole name with its extension once there is a file; the name before.
        value: typeof sheet.task.filePath === "string" && sheet.task.filePath !== "" ? sheet.task.shownName
               : sheet.task.customName !== undefined && sheet.task.customName !== null
               ? sheet.task.customName : (sheet.task.info ? sheet.task.info.title : "")
    }
    PropRow { objectName: "propType"; width: parent.width; label: S.propType; value: RowTexts.taskType(sheet.task) }
    PropRow { objectName: "propStatus"; width: parent.width; label: S.propStatus; value: sheet.statusText }
    PropRow {
        objectName: "propSize"
        width: parent.width
        visible: (sheet.task.totalSize || "") !== ""
        label: S.colSize
        value: sheet.task.totalSize || ""
    }
    PropRow { objectName: "propUrl"; width: parent.width; label: S.propUrl; value: sheet.task.url || ""; copyable: true; leftToRight: true }
    PropRow {
        objectName: "propPath"
        width: parent.width
        visible: typeof sheet.task.filePath === "string"
        label: S.propPath
        value: sheet.task.filePath || ""
        copyable: true
        leftToRight: true
    }
    PropRow {
        objectName: "propAdded"
        width: parent.width
        label: S.propAdded
        value: sheet.task.addedAt ? RowTexts.formatDate(sheet.task.addedAt) : ""
    }

    onClosed: Qt.callLater(sheet.destroy)
}
