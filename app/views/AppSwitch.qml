import QtQuick
import QtQuick.Layouts
import Quorvel.App

// An on/off setting: its label, and the drawn switch at the right edge. A click on the label or the switch
// toggles it, as do Space, Enter and Return while the switch has the focus. `toggled` reports every change the
// user makes with the new state; `checked` follows whatever it is bound to.
Item {
    id: control
    property string text: ""
    property bool checked: false
    signal toggled(bool on)
    implicitWidth: label.implicitWidth + 12 + box.implicitWidth
    implicitHeight: Math.max(label.implicitHeight, box.implicitHeight) + 8

    Text {
        id: label
        anchors.left: parent.left
        anchors.right: box.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        text: control.text
        color: Theme.text
        font.pixelSize: 15
        wrapMode: Text.Wrap
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: { box.forceActiveFocus(Qt.MouseFocusReason); box.toggle() }
        }
    }
    PixelSwitch {
        id: box
        objectName: control.objectName + "Box"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        checked: control.checked
        onTrack: Theme.green
        offTrack: Theme.textMuted
        knob: Theme.onAccent
        border: Theme.outline
        onToggled: control.toggled(checked)
        onActiveFocusChanged: if (activeFocus) FocusReveal.reveal(control)
        Accessible.role: Accessible.CheckBox
        Accessible.name: control.text
        Accessible.checked: checked
    }
}
