import QtQuick
import Qt5Compat.GraphicalEffects
import Zorbel

// The product logo: a square with corners of 0.22 x size showing the logo picture, with two soft
// glows behind it. The picture is drawn in a layer of its own (its rounded mask), so the rows
// around it never repaint it.
Item {
    id: root

    property real size: 26
    property bool glow: true

    implicitWidth: size
    implicitHeight: size

    // The glows are shaders: made only where they can be drawn (not on the software renderer).
    Loader {
        anchors.fill: picture
        active: root.glow && GraphicsInfo.api !== GraphicsInfo.Software
        sourceComponent: Item {
            RectangularGlow {
                anchors.fill: parent
                glowRadius: root.size * 0.5
                spread: 0
                cornerRadius: root.size * 0.22 + glowRadius
                color: Qt.rgba(AppTheme.logoGlowOuter.r, AppTheme.logoGlowOuter.g, AppTheme.logoGlowOuter.b, 0.18)
            }
            RectangularGlow {
                anchors.fill: parent
                glowRadius: root.size * 0.3
                spread: 0.01
                cornerRadius: root.size * 0.22 + glowRadius
                color: Qt.rgba(AppTheme.logoGlow.r, AppTheme.logoGlow.g, AppTheme.logoGlow.b, 0.45)
            }
        }
    }

    Image {
        id: picture
        objectName: "picture"
        anchors.centerIn: parent
        width: root.size
        height: root.size
        source: "qrc:/assets/icon/zorbel_logo.png"
        sourceSize: Qt.size(root.size * 2, root.size * 2)
        fillMode: Image.PreserveAspectCrop
        smooth: true
        // The mask is a shader: the software renderer draws the picture as it is (its own corners
        // are rounded the same).
        layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
        layer.effect: OpacityMask {
            maskSource: Rectangle {
                width: picture.width
                height: picture.height
                radius: root.size * 0.22
            }
        }
    }
}
