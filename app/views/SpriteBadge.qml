import QtQuick
import Quorvel.App

// Stands for the pixel sprite named `key` until the sprites are drawn: a small tile with its first letter.
Rectangle {
    property string key: ""
    property real scale: 3
    implicitWidth: 8 * scale
    implicitHeight: 8 * scale
    radius: 2
    color: Theme.accentSoft
    border.color: Theme.outline
    border.width: 1
    Accessible.ignored: true
    Text {
        anchors.centerIn: parent
        text: parent.key.length > 0 ? parent.key[0].toUpperCase() : ""
        color: Theme.text
        font.pixelSize: Math.max(9, parent.height * 0.55)
        font.bold: true
    }
}
