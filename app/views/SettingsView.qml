import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.App

// The application's settings; every change is saved at once.
ScrollView {
    id: view
    required property SettingsViewModel vm
    required property MainViewModel shell
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        width: view.availableWidth
        spacing: 12
        PageHeader { Layout.fillWidth: true; title: Texts.tr("settings"); shell: view.shell }

        Panel {
            Layout.fillWidth: true
            Text { text: Texts.tr("capacity"); color: Theme.textMuted; font.pixelSize: 14 }
            RowLayout {
                spacing: 10
                AppButton {
                    objectName: "decreaseButton"
                    text: "\u2212"
                    Accessible.name: Texts.tr("capacity_less")
                    command: view.vm.decreaseCommand
                }
                Text {
                    objectName: "capacityText"
                    Layout.minimumWidth: 36
                    horizontalAlignment: Text.AlignHCenter
                    text: view.vm.capacity
                    color: Theme.text
                    font.family: PixelFont.family
                    font.pixelSize: 22
                    Accessible.name: Texts.tr("capacity") + " " + text
                }
                AppButton {
                    objectName: "increaseButton"
                    text: "+"
                    Accessible.name: Texts.tr("capacity_more")
                    command: view.vm.increaseCommand
                }
            }
            Text { text: Texts.tr("server_text"); color: Theme.textMuted; font.pixelSize: 14 }
            AppTextField {
                objectName: "serverTextField"
                Layout.fillWidth: true
                label: Texts.tr("server_text")
                text: view.vm.serverText
                onEditingFinished: view.vm.serverText = text
            }
        }

        Panel {
            Layout.fillWidth: true
            AppSwitch {
                objectName: "soundSwitch"
                Layout.fillWidth: true
                text: Texts.tr("sound_effects")
                checked: view.vm.soundEffects
                onToggled: (on) => view.vm.soundEffects = on
            }
            AppSwitch {
                objectName: "keepAwakeSwitch"
                Layout.fillWidth: true
                text: Texts.tr("keep_awake")
                checked: view.vm.keepAwake
                onToggled: (on) => view.vm.keepAwake = on
            }
            AppSwitch {
                objectName: "autoRestartSwitch"
                Layout.fillWidth: true
                text: Texts.tr("auto_restart")
                checked: view.vm.autoRestart
                onToggled: (on) => view.vm.autoRestart = on
            }
            Item { visible: view.vm.platformFlag; implicitHeight: 0 }
            AppSwitch {
                objectName: "resumeSwitch"
                visible: view.vm.platformFlag
                Layout.fillWidth: true
                text: Texts.tr("resume_on_startup")
                checked: view.vm.resumeOnStartup
                onToggled: (on) => view.vm.resumeOnStartup = on
            }
        }

        Panel {
            Layout.fillWidth: true
            Text { text: Texts.tr("theme"); color: Theme.textMuted; font.pixelSize: 14 }
            ChoiceList {
                objectName: "themeList"
                Layout.fillWidth: true
                label: Texts.tr("theme")
                model: view.vm.themeChoices
                selectedIndex: view.vm.themeIndex
                onChosen: (index) => view.vm.themeIndex = index
            }
        }

        Panel {
            Layout.fillWidth: true
            Text { text: Texts.tr("relay"); color: Theme.textMuted; font.pixelSize: 14 }
            AppTextField {
                id: relayField
                objectName: "relayField"
                Layout.fillWidth: true
                label: Texts.tr("relay")
                placeholderText: Texts.tr("relay_placeholder")
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                text: view.vm.relay
                onEditingFinished: view.vm.relay = text
            }
            Text {
                objectName: "relayHint"
                Layout.fillWidth: true
                text: Texts.tr("relay_hint")
                color: Theme.textMuted
                wrapMode: Text.Wrap
                font.pixelSize: 13
            }
            PixelFrame {
                id: relayErrorBanner
                objectName: "relayErrorBanner"
                visible: view.vm.relayError.length > 0
                // The reason for a refusal shows where the user looks: below the box being typed into, scrolled
                // into view once it is laid out.
                onHeightChanged: if (visible && relayField.activeFocus) FocusReveal.reveal(relayErrorBanner)
                Layout.fillWidth: true
                fill: Theme.redSoft
                border: Theme.red
                shadow: Theme.shadow
                padding: 8
                contentItem: Text {
                    objectName: "relayErrorText"
                    text: view.vm.relayError
                    color: Theme.text
                    wrapMode: Text.Wrap
                    font.pixelSize: 14
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
            }
        }

        Panel {
            Layout.fillWidth: true
            RowLayout {
                Layout.fillWidth: true
                Text {
                    objectName: "versionText"
                    Layout.fillWidth: true
                    text: Texts.format("version", [view.vm.appVersionText])
                    color: Theme.text
                    font.pixelSize: 15
                    elide: Text.ElideRight
                }
                AppButton {
                    objectName: "checkUpdateButton"
                    visible: view.vm.canCheckForUpdates
                    text: view.vm.isCheckingUpdate ? Texts.tr("checking") : Texts.tr("check_update")
                    enabled: !view.vm.isCheckingUpdate && view.vm.checkUpdateCommand.canExecute
                    command: view.vm.checkUpdateCommand
                }
            }
            Text {
                objectName: "updatesNotSetUpText"
                visible: !view.vm.canCheckForUpdates
                Layout.fillWidth: true
                text: Texts.tr("updates_not_set_up")
                color: Theme.textMuted
                wrapMode: Text.Wrap
                font.pixelSize: 13
            }
        }
    }
}
