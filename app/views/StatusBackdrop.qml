import QtQuick
import Quorvel.App

// The landscape behind the pages: sky, ground, and a figure whose colour follows the session (idle, busy,
// running). Drawn plainly here; the animated pixel scene replaces it.
Item {
    id: scene
    property int kind: 0
    property real groundRatio: 0.76
    property real anchorRatio: 0.22
    Accessible.ignored: true

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.skyHigh }
            GradientStop { position: 1; color: Theme.sky }
        }
    }
    Rectangle {
        y: scene.height * scene.groundRatio
        width: scene.width
        height: scene.height - y
        color: Theme.green
        Rectangle { width: parent.width; height: 4; color: Theme.outline; opacity: 0.4 }
    }
    Rectangle {
        objectName: "statusFigure"
        width: 28
        height: 36
        x: scene.width * scene.anchorRatio - width / 2
        y: scene.height * scene.groundRatio - height
        radius: 3
        color: scene.kind === 2 ? Theme.green : scene.kind === 1 ? Theme.yellow : Theme.shadow
        border.width: 2
        border.color: Theme.outline
    }
}
