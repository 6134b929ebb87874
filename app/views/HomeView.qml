import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.App

// The first page: the session's state and actions, then the saved profiles.
ScrollView {
    id: view
    required property HomeViewModel vm
    required property MainViewModel shell
    readonly property var status: vm.status
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        width: view.availableWidth
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            HeadingPlate {
                Layout.maximumWidth: Math.max(60, view.availableWidth - settingsButton.width - addButton.width - 16)
                text: Texts.tr("profiles")
            }
            Item { Layout.fillWidth: true }
            AppButton {
                id: settingsButton
                objectName: "settingsButton"
                text: Texts.tr("settings")
                command: view.shell.openSettingsCommand
            }
            AppButton {
                id: addButton
                objectName: "addProfileButton"
                text: Texts.tr("add_profile")
                primary: true
                command: view.vm.addProfileCommand
            }
        }

        PixelFrame {
            objectName: "problemBanner"
            visible: view.vm.problem.length > 0
            Layout.fillWidth: true
            fill: Theme.redSoft
            border: Theme.red
            shadow: Theme.shadow
            padding: 8
            contentItem: Text {
                id: problemText
                objectName: "problemText"
                text: view.vm.problem
                color: Theme.text
                wrapMode: Text.Wrap
                font.pixelSize: 14
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }

        Panel {
            objectName: "sessionPanel"
            visible: !view.vm.isIdle || view.status.isFailed
            Layout.fillWidth: true

            RowLayout {
                Layout.fillWidth: true
                Text {
                    objectName: "sessionProfileName"
                    Layout.fillWidth: true
                    text: view.status.profileName
                    color: Theme.text
                    font.family: PixelFont.family
                    font.pixelSize: 20
                    elide: Text.ElideRight
                }
                AppButton {
                    objectName: "consoleButton"
                    text: Texts.tr("console")
                    command: view.vm.openConsoleCommand
                }
            }
            // The state, in a band coloured by it: green while running, red when it failed, yellow on the way.
            PixelFrame {
                objectName: "statusBand"
                Layout.fillWidth: true
                depth: 0
                padding: 6
                fill: view.status.isRunning ? Theme.greenSoft : view.status.isFailed ? Theme.redSoft : Theme.surfaceWarm
                border: view.status.isRunning ? Theme.green : view.status.isFailed ? Theme.red : Theme.yellow
                contentItem: RowLayout {
                    spacing: 8
                    PixelFrame {
                        implicitWidth: 18
                        implicitHeight: 18
                        depth: 0
                        fill: view.status.isRunning ? Theme.green : view.status.isFailed ? Theme.red : Theme.yellow
                        border: Theme.outline
                        highlight: Theme.highlight
                    }
                    Text {
                        objectName: "statusText"
                        Layout.fillWidth: true
                        text: view.status.statusText
                        color: Theme.text
                        font.family: PixelFont.family
                        font.pixelSize: 18
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
            PixelProgressBar {
                objectName: "progressBar"
                visible: view.status.showProgress
                Layout.fillWidth: true
                value: view.status.progress
                indeterminate: view.status.isIndeterminate
                fill: Theme.yellow
                track: Theme.card
                border: Theme.outline
                Accessible.role: Accessible.ProgressBar
                Accessible.name: view.status.statusText
            }

            GridLayout {
                objectName: "addressBlock"
                visible: view.status.hasPublicAddress
                Layout.fillWidth: true
                columns: 3
                columnSpacing: 8
                rowSpacing: 6
                Text { text: Texts.tr("address_host"); color: Theme.textMuted; font.pixelSize: 14 }
                Text {
                    objectName: "hostText"
                    Layout.fillWidth: true
                    text: view.status.host
                    color: Theme.text
                    font.family: PixelFont.family
                    font.pixelSize: 18
                    elide: Text.ElideMiddle
                    Accessible.name: Texts.tr("address_host") + " " + text
                }
                AppButton {
                    objectName: "copyHostButton"
                    text: Texts.tr("copy")
                    Accessible.name: Texts.tr("copy_host")
                    command: view.vm.copyHostCommand
                }
                Text { text: Texts.tr("address_port"); color: Theme.textMuted; font.pixelSize: 14 }
                Text {
                    objectName: "portText"
                    Layout.fillWidth: true
                    text: view.status.port
                    color: Theme.text
                    font.family: PixelFont.family
                    font.pixelSize: 18
                    Accessible.name: Texts.tr("address_port") + " " + text
                }
                AppButton {
                    objectName: "copyPortButton"
                    text: Texts.tr("copy")
                    Accessible.name: Texts.tr("copy_port")
                    command: view.vm.copyPortCommand
                }
            }
            AppButton {
                objectName: "shareButton"
                visible: view.status.hasPublicAddress
                text: Texts.tr("share")
                command: view.vm.shareCommand
            }
            Text {
                objectName: "tunnelPendingText"
                visible: view.status.tunnelPending
                Layout.fillWidth: true
                text: view.status.tunnelText
                color: Theme.textMuted
                wrapMode: Text.Wrap
                font.pixelSize: 14
            }

            ColumnLayout {
                visible: view.status.isRunning
                Layout.fillWidth: true
                spacing: 4
                Text {
                    objectName: "occupancyText"
                    text: Texts.tr("players") + "  " + view.status.occupancyText
                    color: Theme.text
                    font.pixelSize: 15
                }
                Repeater {
                    objectName: "namesList"
                    model: view.status.names
                    delegate: Text {
                        required property string modelData
                        Layout.fillWidth: true
                        text: "\u2022 " + modelData
                        color: Theme.text
                        font.pixelSize: 15
                        elide: Text.ElideRight
                    }
                }
                Text {
                    visible: !view.status.hasNames
                    text: Texts.tr("nobody_yet")
                    color: Theme.textMuted
                    font.pixelSize: 14
                }
            }
            AppButton {
                objectName: "stopButton"
                visible: !view.vm.isIdle
                text: Texts.tr("stop")
                danger: true
                command: view.vm.stopCommand
            }
        }

        Panel {
            visible: view.vm.isEmpty
            Layout.fillWidth: true
            Text {
                Layout.fillWidth: true
                text: Texts.tr("no_profiles")
                color: Theme.text
                wrapMode: Text.Wrap
                font.pixelSize: 15
            }
            AppButton {
                objectName: "addFirstProfileButton"
                text: Texts.tr("add_profile")
                primary: true
                command: view.vm.addProfileCommand
            }
        }

        Repeater {
            objectName: "profileList"
            model: view.vm.profiles
            delegate: Panel {
                id: row
                required property var modelData
                required property int index
                objectName: "profileRow_" + index
                Layout.fillWidth: true
                color: modelData.isActive ? Theme.greenSoft : Theme.surface
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Text {
                            objectName: "profileName"
                            Layout.fillWidth: true
                            text: row.modelData.name
                            color: Theme.text
                            font.family: PixelFont.family
                            font.pixelSize: 18
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            textFormat: Text.PlainText
                        }
                        RowLayout {
                            spacing: 6
                            Text { text: row.modelData.optionALabel; color: Theme.textMuted; font.pixelSize: 13 }
                            PixelSprite { spriteKey: row.modelData.optionBDetail; pixelScale: 2; Accessible.ignored: true }
                            Text { text: row.modelData.optionBLabel; color: Theme.textMuted; font.pixelSize: 13 }
                            PixelSprite { spriteKey: row.modelData.optionCDetail; pixelScale: 2; Accessible.ignored: true }
                        }
                    }
                    Text {
                        visible: row.modelData.isActive
                        text: Texts.tr("hosting")
                        color: Theme.text
                        font.family: PixelFont.family
                        font.pixelSize: 16
                    }
                    AppButton {
                        objectName: "deleteButton"
                        visible: !row.modelData.isActive
                        text: Texts.tr("delete")
                        Accessible.name: Texts.format("delete_named", [row.modelData.name])
                        command: view.vm.deleteCommand
                        parameter: row.modelData
                    }
                    AppButton {
                        objectName: "startButton"
                        visible: !row.modelData.isActive
                        enabled: view.vm.isIdle && view.vm.startCommand.canExecute
                        text: Texts.tr("start")
                        Accessible.name: Texts.format("start_named", [row.modelData.name])
                        primary: true
                        command: view.vm.startCommand
                        parameter: row.modelData
                    }
                }
            }
        }
    }
}
