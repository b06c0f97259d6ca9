import QtQuick
import QtQuick.Controls
import Qt5Compat.GraphicalEffects
import Zorbel

// The brand's main action button. With an action: the brand gradient and a soft shadow below;
// without one (action: null): flat dark border colour in both themes, no shadow, and no reaction.
// Its content is the text (white, 14, semi-bold) or any items given as children.
Item {
    id: root

    // The function run on a press, or null for a disabled button.
    property var action: null
    property string text
    property real radius: 12
    default property alias content: custom.data

    readonly property bool active: typeof action === "function"
    // The button that takes the keyboard's focus.
    readonly property alias button: button
    signal pressed()

    implicitHeight: 44
    implicitWidth: button.implicitWidth
    enabled: active
    // A screen reader meets the button that takes the focus (below), named by the text.
    Accessible.ignored: true

    // The shadow is a shader: made only where it can be drawn (not on the software renderer).
    Loader {
        anchors.fill: fill
        active: GraphicsInfo.api !== GraphicsInfo.Software
        visible: root.active
        sourceComponent: DropShadow {
            source: fill
            horizontalOffset: 0
            verticalOffset: 4
            radius: 12
            samples: 25
            color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.35)
        }
    }

    FocusMark { control: button; controlRadius: root.radius }

    Rectangle {
        id: fill
        objectName: "fill"
        anchors.fill: parent
        radius: root.radius
        color: AppTheme.disabledFill
        gradient: root.active ? brand : null
        BrandGradient { id: brand }
    }

    Button {
        id: button
        objectName: "button"
        // The button as a screen reader meets it: the one the keyboard focuses, named by the text
        // (also when the content is items of its own).
        text: root.text
        Accessible.name: root.text
        anchors.fill: parent
        enabled: root.active
        flat: true
        leftPadding: 20
        rightPadding: 20
        topPadding: 0
        bottomPadding: 0
        background: Item {}
        contentItem: Item {
            // The widest child's own width: the children's placement must not feed back into it.
            implicitWidth: {
                let w = custom.children.length > 0 ? 0 : label.implicitWidth
                for (let i = 0; i < custom.children.length; ++i) w = Math.max(w, custom.children[i].implicitWidth)
                return w
            }
            implicitHeight: label.implicitHeight
            Label {
                id: label
                anchors.centerIn: parent
                visible: custom.children.length === 0
                text: root.text
                textFormat: Text.PlainText
                color: "white"
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
            Item {
                id: custom
                anchors.fill: parent
            }
        }
        onClicked: {
            if (!root.active) return
            root.pressed()
            root.action()
        }
    }
}
