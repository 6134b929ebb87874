import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.App

// Creates a profile: a name, one choice per option, and an optional extra argument.
ScrollView {
    id: view
    required property NewProfileViewModel vm
    required property MainViewModel shell
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        width: view.availableWidth
        spacing: 12
        PageHeader { Layout.fillWidth: true; title: Texts.tr("new_profile"); shell: view.shell }

        Panel {
            Layout.fillWidth: true
            Text { text: Texts.tr("profile_name"); color: Theme.textMuted; font.pixelSize: 14 }
            RowLayout {
                Layout.fillWidth: true
                AppTextField {
                    id: nameField
                    objectName: "nameField"
                    Layout.fillWidth: true
                    label: Texts.tr("profile_name")
                    text: view.vm.name
                    onTextEdited: view.vm.name = text
                    Component.onCompleted: forceActiveFocus()
                }
                AppButton {
                    objectName: "randomizeButton"
                    text: Texts.tr("randomize")
                    command: view.vm.randomizeNameCommand
                }
            }
            Text {
                visible: view.vm.name.trim().length > view.vm.maxNameLength
                Layout.fillWidth: true
                text: Texts.format("name_cut", [String(view.vm.maxNameLength)])
                color: Theme.textMuted
                wrapMode: Text.Wrap
                font.pixelSize: 13
            }
        }

        Panel {
            Layout.fillWidth: true
            Text { text: Texts.tr("option_a"); color: Theme.textMuted; font.pixelSize: 14 }
            ChoiceList {
                objectName: "optionAList"
                Layout.fillWidth: true
                label: Texts.tr("option_a")
                model: view.vm.optionAChoices
                selectedIndex: view.vm.optionAIndex
                onChosen: (index) => view.vm.optionAIndex = index
            }
            Text { text: Texts.tr("option_b"); color: Theme.textMuted; font.pixelSize: 14 }
            ChoiceList {
                objectName: "optionBList"
                Layout.fillWidth: true
                label: Texts.tr("option_b")
                model: view.vm.optionBChoices
                selectedIndex: view.vm.optionBIndex
                onChosen: (index) => view.vm.optionBIndex = index
            }
            Text { text: Texts.tr("option_c"); color: Theme.textMuted; font.pixelSize: 14 }
            ChoiceList {
                objectName: "optionCList"
                Layout.fillWidth: true
                label: Texts.tr("option_c")
                model: view.vm.optionCChoices
                selectedIndex: view.vm.optionCIndex
                onChosen: (index) => view.vm.optionCIndex = index
            }
        }

        Panel {
            Layout.fillWidth: true
            Text { text: Texts.tr("extra_argument"); color: Theme.textMuted; font.pixelSize: 14 }
            AppTextField {
                objectName: "extraArgumentField"
                Layout.fillWidth: true
                label: Texts.tr("extra_argument")
                placeholderText: Texts.tr("extra_argument_hint")
                text: view.vm.extraArgument
                onTextEdited: view.vm.extraArgument = text
            }
        }

        AppButton {
            objectName: "createButton"
            Layout.alignment: Qt.AlignRight
            text: Texts.tr("create")
            primary: true
            command: view.vm.createCommand
        }
    }
}
