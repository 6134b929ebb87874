import QtQuick
import QtQuick.Controls.Basic
import Quorvel.App

// A line of text the user types, in a sunken pixel box; what is typed is only ever data.
TextField {
    id: control
    property string label: ""
    font.pixelSize: 15
    color: Theme.text
    placeholderTextColor: Theme.textMuted
    selectionColor: Theme.accent
    selectedTextColor: Theme.text
    selectByMouse: true
    leftPadding: 12
    rightPadding: 12
    topPadding: 11
    bottomPadding: 9
    Accessible.role: Accessible.EditableText
    onActiveFocusChanged: if (activeFocus) FocusReveal.reveal(control)
    Accessible.name: label
    background: PixelFrame {
        implicitHeight: 42
        sunken: true
        fill: Theme.card
        border: control.activeFocus ? Theme.accent : Theme.outline
        highlight: Theme.divider
    }
}
