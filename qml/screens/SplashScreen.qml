import QtQuick
import QtQuick.Controls
import Qt5Compat.GraphicalEffects
import Zorbel

// The first of the normal screens: the splash picture fades and grows in over 900 ms on a fixed
// dark background (the same in both themes), stands still, and 1700 ms after the screen appeared
// the screen gives its place to the home screen (`finished`), with no way back.
Rectangle {
    id: splash
    objectName: "splashScreen"

    // When the home screen takes over, in ms on the Clock after the splash appeared.
    property int handOverMs: 1700
    signal finished()

    color: "#0A1320"

    Item {
        id: box
        objectName: "splashBox"
        width: 230
        height: 230
        anchors.centerIn: parent
        opacity: 0
        scale: 0.86

        // The glows are shaders: made only where they can be drawn (not on the software renderer).
        Loader {
            anchors.fill: picture
            active: GraphicsInfo.api !== GraphicsInfo.Software
            sourceComponent: Item {
                RectangularGlow {
                    anchors.fill: parent
                    glowRadius: 70 / 2
                    spread: 6 / 70
                    cornerRadius: 52 + glowRadius
                    color: Qt.rgba(0x13 / 255, 0xC3 / 255, 0x9A / 255, 0.40)
                }
                RectangularGlow {
                    anchors.fill: parent
                    glowRadius: 120 / 2
                    spread: 0
                    cornerRadius: 52 + glowRadius
                    color: Qt.rgba(0x2F / 255, 0xF0 / 255, 0xC0 / 255, 0.18)
                }
            }
        }
        Item {
            id: picture
            anchors.fill: parent
            // The mask is a shader: the software renderer draws the picture as it is (its own
            // corners are rounded the same).
            layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
            layer.effect: OpacityMask {
                maskSource: Rectangle { width: 230; height: 230; radius: 52 }
            }
            Image {
                anchors.fill: parent
                source: "qrc:/assets/icon/zorbel_splash.png"
                fillMode: Image.PreserveAspectFit
                sourceSize: Qt.size(460, 460)
                smooth: true
            }
        }
    }

    ParallelAnimation {
        id: entrance
        running: true
        OpacityAnimator { target: box; from: 0; to: 1; duration: 900; easing.type: Easing.OutCubic }
        ScaleAnimator { target: box; from: 0.86; to: 1.0; duration: 900; easing.type: Easing.OutBack }
    }

    Timer {
        objectName: "handOver"
        interval: Home.realMs(splash.handOverMs)
        running: true
        onTriggered: splash.finished()
    }
}
