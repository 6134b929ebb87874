import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.App

// A question with a yes and a no; back and a press beside it answer no.
Panel {
    id: view
    required property ConfirmDialogViewModel vm
    required property MainViewModel shell
    Accessible.role: Accessible.Dialog
    Accessible.name: vm.title

    Text {
        objectName: "confirmTitle"
        Layout.fillWidth: true
        text: view.vm.title
        color: Theme.text
        font.family: PixelFont.family
        font.pixelSize: 20
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
    Text {
        Layout.fillWidth: true
        text: view.vm.message
        color: Theme.text
        font.pixelSize: 15
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
    RowLayout {
        Layout.alignment: Qt.AlignRight
        AppButton {
            objectName: "cancelButton"
            text: Texts.tr("cancel")
            command: view.vm.cancelCommand
            Component.onCompleted: forceActiveFocus()
        }
        AppButton {
            objectName: "confirmButton"
            text: Texts.tr("confirm_delete")
            danger: true
            command: view.vm.confirmCommand
        }
    }
}
