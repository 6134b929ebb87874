import QtQuick
import QtQuick.Controls.Basic
import Quorvel.App

// Progress as a framed bar: filled to the fraction done, or a block sliding to and fro while the fraction is
// unknown.
ProgressBar {
    id: control
    from: 0
    to: 1
    Accessible.role: Accessible.ProgressBar
    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 14
        radius: 2
        color: Theme.card
        border.width: 2
        border.color: Theme.outline
    }
    contentItem: Item {
        implicitHeight: 14
        Rectangle {
            visible: !control.indeterminate
            x: 2
            y: 2
            width: Math.max(0, (parent.width - 4) * control.visualPosition)
            height: parent.height - 4
            color: Theme.yellow
        }
        Rectangle {
            id: slider
            visible: control.indeterminate
            y: 2
            width: Math.max(12, parent.width * 0.25)
            height: parent.height - 4
            color: Theme.yellow
            SequentialAnimation on x {
                running: control.indeterminate && control.visible
                loops: Animation.Infinite
                NumberAnimation { from: 2; to: control.width - slider.width - 2; duration: 900; easing.type: Easing.InOutQuad }
                NumberAnimation { from: control.width - slider.width - 2; to: 2; duration: 900; easing.type: Easing.InOutQuad }
            }
        }
    }
}
