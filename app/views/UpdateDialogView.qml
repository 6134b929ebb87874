import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.App

// The offer of a newer release, with its notes and the download's progress; a download under way can be cancelled.
Panel {
    id: view
    required property UpdateDialogViewModel vm
    required property MainViewModel shell
    Accessible.role: Accessible.Dialog
    Accessible.name: Texts.tr("update_title")

    Text {
        Layout.fillWidth: true
        text: Texts.tr("update_title")
        color: Theme.text
        font.family: PixelFont.family
        font.pixelSize: 22
        wrapMode: Text.Wrap
    }
    Text {
        objectName: "updateVersion"
        Layout.fillWidth: true
        text: Texts.format("update_version", [view.vm.versionText])
        color: Theme.text
        font.pixelSize: 15
        wrapMode: Text.Wrap
    }
    Repeater {
        model: view.vm.notes
        delegate: Text {
            required property string modelData
            Layout.fillWidth: true
            text: "\u2022 " + modelData
            color: Theme.text
            font.pixelSize: 14
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
    }
    PixelProgressBar {
        objectName: "updateProgress"
        visible: view.vm.isDownloading
        Layout.fillWidth: true
        value: view.vm.progress
        fill: Theme.green
        track: Theme.card
        border: Theme.outline
        Accessible.role: Accessible.ProgressBar
        Accessible.name: Texts.tr("downloading")
    }
    RowLayout {
        Layout.fillWidth: true
        visible: view.vm.isDownloading
        Text {
            Layout.fillWidth: true
            text: Texts.tr("downloading")
            color: Theme.textMuted
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        AppButton {
            objectName: "cancelButton"
            text: Texts.tr("cancel")
            command: view.vm.cancelCommand
        }
    }
    RowLayout {
        Layout.alignment: Qt.AlignRight
        visible: view.vm.isIdle
        AppButton {
            objectName: "dismissButton"
            text: Texts.tr("later")
            command: view.vm.dismissCommand
        }
        AppButton {
            objectName: "installButton"
            text: Texts.tr("install")
            primary: true
            command: view.vm.installCommand
            Component.onCompleted: forceActiveFocus()
        }
    }
}
