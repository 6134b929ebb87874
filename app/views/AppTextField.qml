import QtQuick
import QtQuick.Controls.Basic
import Quorvel.App

// A line of text the user types; what is typed is only ever data.
TextField {
    id: control
    property string label: ""
    font.pixelSize: 15
    color: Theme.text
    placeholderTextColor: Theme.textMuted
    selectByMouse: true
    Accessible.role: Accessible.EditableText
    onActiveFocusChanged: if (activeFocus) FocusReveal.reveal(control)
    Accessible.name: label
    background: Rectangle {
        implicitHeight: 40
        radius: 4
        color: Theme.card
        border.width: control.activeFocus ? 3 : 2
        border.color: control.activeFocus ? Theme.yellow : Theme.outline
    }
}
