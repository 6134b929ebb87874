import QtQuick
import QtQuick.Controls.Basic
import Quorvel.App

// An on/off setting with its label; toggled by click, Space, Enter or Return.
Switch {
    id: control
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.CheckBox
    onActiveFocusChanged: if (activeFocus) FocusReveal.reveal(control)
    Accessible.name: text
    Accessible.checked: checked
    font.pixelSize: 15
    onToggled: SoundFeedback.toggle()
    Keys.onReturnPressed: { toggle(); toggled() }
    Keys.onEnterPressed: { toggle(); toggled() }

    contentItem: Text {
        text: control.text
        font: control.font
        color: Theme.text
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
        leftPadding: control.indicator.width + control.spacing
    }
    indicator: Rectangle {
        x: control.leftPadding
        y: parent.height / 2 - height / 2
        implicitWidth: 44
        implicitHeight: 24
        radius: 3
        color: control.checked ? Theme.green : Theme.shadow
        border.width: control.visualFocus ? 3 : 2
        border.color: control.visualFocus ? Theme.yellow : Theme.outline
        Rectangle {
            x: control.checked ? parent.width - width - 4 : 4
            y: 4
            width: 16
            height: 16
            radius: 2
            color: Theme.card
            border.color: Theme.outline
        }
    }
}
