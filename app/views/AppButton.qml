import QtQuick
import QtQuick.Controls.Basic
import Quorvel.App

// A button of the application: it reports its click for the sound feedback (unless silent), presses on Enter
// and Return as well as Space, and shows keyboard focus with a frame.
Button {
    id: control
    property bool silent: false
    property bool primary: false
    property bool danger: false
    property Command command: null
    property var parameter: undefined

    enabled: command ? command.canExecute : true
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    onActiveFocusChanged: if (activeFocus) FocusReveal.reveal(control)
    Accessible.name: text
    font.pixelSize: 15
    padding: 10
    leftPadding: 14
    rightPadding: 14

    onClicked: {
        if (!silent) SoundFeedback.click()
        if (command) command.execute(parameter)
    }
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    contentItem: Text {
        text: control.text
        font: control.font
        // White on the light theme's pale accents would be hard to read, so light buttons keep the text colour.
        color: (control.primary || control.danger) && Theme.dark ? Theme.onAccent : Theme.text
        opacity: control.enabled ? 1 : 0.45
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 44
        implicitHeight: 40
        radius: 4
        color: control.primary ? Theme.accent : control.danger ? Theme.red : (control.down ? Theme.accentSoft : Theme.card)
        opacity: control.enabled ? 1 : 0.6
        border.width: control.visualFocus ? 3 : 2
        border.color: control.visualFocus ? Theme.yellow : Theme.outline
    }
}
