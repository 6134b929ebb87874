import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.App

// The desktop's main window. Closing it while a server runs stops the server gracefully first.
ApplicationWindow {
    id: window
    required property MainViewModel shell
    required property DesktopLifetime lifetime
    title: Texts.tr("app_title")
    width: 1120
    height: 700
    minimumWidth: 400
    minimumHeight: 520
    visible: true
    color: Theme.background

    onClosing: (close) => { close.accepted = !window.lifetime.interceptClose() }

    MainView {
        id: mainView
        objectName: "mainView"
        anchors.fill: parent
        shell: window.shell
        focus: true
    }

    Rectangle {
        objectName: "stoppingCurtain"
        anchors.fill: parent
        visible: window.lifetime.stopping
        color: Theme.backdrop
        MouseArea { anchors.fill: parent }
        Panel {
            anchors.centerIn: parent
            width: Math.min(parent.width - 40, 420)
            Text {
                Layout.fillWidth: true
                text: Texts.tr("stopping_before_exit")
                color: Theme.text
                font.pixelSize: 17
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            PixelProgressBar {
                Layout.fillWidth: true
                indeterminate: true
                fill: Theme.yellow
                track: Theme.card
                border: Theme.outline
                Accessible.role: Accessible.ProgressBar
                Accessible.name: Texts.tr("stopping_before_exit")
            }
        }
    }
}
