import QtQuick
import QtQuick.Controls.Basic
import Quorvel.App

// A button of the application, drawn as a raised pixel block that sinks while pressed. It reports its click for
// the sound feedback (unless silent), presses on Enter and Return as well as Space, and shows keyboard focus
// with a yellow ring.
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
    font.family: PixelFont.family
    font.pixelSize: 16
    topPadding: 8
    bottomPadding: 11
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
        transform: Translate { y: control.down ? 3 : 0 }
    }
    background: Item {
        implicitWidth: 44
        implicitHeight: 42
        Rectangle {
            visible: control.visualFocus
            anchors.fill: parent
            anchors.margins: -3
            color: "transparent"
            border.width: 3
            border.color: Theme.yellow
        }
        PixelFrame {
            anchors.fill: parent
            opacity: control.enabled ? 1 : 0.55
            sunken: control.down
            fill: control.primary ? Theme.accent : control.danger ? Theme.red : (control.down ? Theme.accentSoft : Theme.card)
            border: Theme.outline
            shadow: Theme.shadow
            highlight: control.down ? "transparent" : Theme.highlight
        }
    }
}
