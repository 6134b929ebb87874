import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.App

// The server's console: its recent lines, following the end while new ones arrive, and a command line.
ColumnLayout {
    id: view
    required property ConsoleViewModel vm
    required property MainViewModel shell
    spacing: 10
    // The console takes the whole height it is given, however few lines it holds.
    readonly property bool fillsHeight: true

    function scrollToEnd() { lineList.positionViewAtEnd() }

    PageHeader { Layout.fillWidth: true; title: Texts.tr("console"); shell: view.shell }

    PixelFrame {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 120
        sunken: true
        fill: Theme.card
        border: Theme.outline
        highlight: Theme.divider
        padding: 6
        contentItem: ListView {
            id: lineList
            objectName: "consoleLines"
            clip: true
            model: view.vm.lines
            boundsBehavior: Flickable.StopAtBounds
            reuseItems: true
            Accessible.role: Accessible.List
            Accessible.name: Texts.tr("console")
            ScrollBar.vertical: ScrollBar {}
            delegate: Text {
                required property string line
                width: lineList.width - 12
                text: line
                color: Theme.text
                font.family: "monospace"
                font.pixelSize: 13
                wrapMode: Text.WrapAnywhere
                textFormat: Text.PlainText
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        AppTextField {
            id: input
            objectName: "consoleInput"
            Layout.fillWidth: true
            label: Texts.tr("command")
            placeholderText: Texts.tr("command_hint")
            text: view.vm.input
            onTextEdited: view.vm.input = text
            Component.onCompleted: forceActiveFocus()
            Keys.onPressed: (event) => {
                if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && view.vm.submitCommand.canExecute) {
                    view.vm.submitCommand.execute()
                    event.accepted = true
                }
            }
        }
        AppButton {
            objectName: "sendButton"
            text: Texts.tr("send")
            primary: true
            command: view.vm.submitCommand
        }
    }

    Connections {
        target: view.vm
        function onLineAppended() { Qt.callLater(view.scrollToEnd) }
    }
    Component.onCompleted: Qt.callLater(view.scrollToEnd)
    Component.onDestruction: view.vm.detach()
}
