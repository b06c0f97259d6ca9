import QtQuick
import QtQuick.Controls
import Zorbel

// A modal sheet that rises from the bottom edge with rounded top corners. It opens at
// initialFraction of the window's height (or as tall as its content, when that is more and fits
// within maxFraction); the handle on top drags it between minFraction and
// maxFraction, and a release below minFraction closes it. Its children go into a column that
// scrolls on its own; headerItems stand above it and footerItems below it, always in view.
Drawer {
    id: sheet

    property real initialFraction: 0.5
    property real minFraction: 0.25
    property real maxFraction: 0.9
    property real cornerRadius: 16
    property color color: AppTheme.card
    property real fraction: initialFraction
    // At most this wide, centred on a wider window.
    property real maxWidth: Infinity
    default property alias content: column.data
    property alias column: column
    property alias headerItems: headerColumn.data
    property alias footerItems: footerColumn.data

    readonly property real _windowHeight: parent ? parent.height : 0
    // The height of the scrolled body between the header and the footer.
    readonly property real bodyHeight: flick.height
    // Its content fills the body whatever its height (a list that scrolls on its own): it opens
    // at initialFraction.
    property bool fillsBody: false

    edge: Qt.BottomEdge
    modal: true
    dragMargin: 0
    // The keyboard goes into the sheet while it is open (Tab stays inside, Escape closes it).
    focus: true
    width: parent ? Math.min(parent.width, maxWidth) : 0
    x: parent ? Math.round((parent.width - width) / 2) : 0
    height: Math.round(_windowHeight * fraction)
    padding: 0

    // The height its handle, header, content and footer take together.
    readonly property real neededHeight: contentItem ? handleArea.height + headerColumn.implicitHeight
                                                       + column.implicitHeight + 16 + footerColumn.implicitHeight : 0
    // It opens at initialFraction; taller when that would cut content that fits whole within
    // maxFraction (a short sheet on a small window shows all its buttons).
    function openingFraction() {
        if (_windowHeight <= 0 || fillsBody) return initialFraction
        const needed = neededHeight / _windowHeight
        return needed > initialFraction && needed <= maxFraction ? needed : initialFraction
    }
    onAboutToShow: fraction = openingFraction()

    // The page behind dims the same in both themes.
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }

    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: sheet.cornerRadius
            color: sheet.color
            Behavior on color { ColorAnimation { duration: 200 } }
        }
        // Square corners at the bottom edge.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: sheet.cornerRadius
            color: sheet.color
        }
    }

    contentItem: Item {
        Item {
            id: handleArea
            objectName: "handle"
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            height: 24

            Rectangle {
                anchors.centerIn: parent
                width: 36
                height: 4
                radius: 2
                color: AppTheme.textHint
            }

            DragHandler {
                id: drag
                target: null
                xAxis.enabled: false
                property real startFraction: sheet.fraction
                onActiveChanged: {
                    if (active) {
                        startFraction = sheet.fraction
                        return
                    }
                    if (sheet.fraction < sheet.minFraction) sheet.close()
                    else sheet.fraction = Math.min(sheet.maxFraction, sheet.fraction)
                }
                onTranslationChanged: {
                    if (!active || sheet._windowHeight <= 0) return
                    const f = startFraction - translation.y / sheet._windowHeight
                    sheet.fraction = Math.max(0.05, Math.min(sheet.maxFraction, f))
                }
            }
        }

        Column {
            id: headerColumn
            objectName: "sheetHeader"
            anchors.top: handleArea.bottom
            x: 16
            width: parent.width - 32
        }

        Flickable {
            id: flick
            objectName: "sheetFlickable"
            anchors.top: headerColumn.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: footerColumn.top
            contentWidth: width
            contentHeight: column.implicitHeight + 16
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            Column {
                id: column
                x: 16
                width: flick.width - 32
                spacing: 0
            }
        }

        FocusInView { flickable: flick }

        Column {
            id: footerColumn
            objectName: "sheetFooter"
            anchors.bottom: parent.bottom
            x: 16
            width: parent.width - 32
        }
    }
}
