import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.App

// One choice out of a few option items, shown as tiles with their sprite and label. `selectedIndex` follows
// the view model; `chosen` is raised only when the user picks a tile, which is also when the select sound plays.
Flow {
    id: list
    property var model: []
    property int selectedIndex: -1
    property string label: ""
    signal chosen(int index)
    spacing: 8
    Accessible.role: Accessible.List
    Accessible.name: label

    Repeater {
        model: list.model
        delegate: Button {
            id: tile
            required property var modelData
            required property int index
            objectName: list.objectName + "_" + index
            checkable: true
            checked: index === list.selectedIndex
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.RadioButton
            Accessible.name: modelData.label
            Accessible.checked: checked
            leftPadding: 10
            rightPadding: 12
            onClicked: {
                if (index !== list.selectedIndex) SoundFeedback.select()
                list.chosen(index)
            }
            Keys.onReturnPressed: clicked()
            onActiveFocusChanged: if (activeFocus) FocusReveal.reveal(tile)
            Keys.onEnterPressed: clicked()
            contentItem: RowLayout {
                spacing: 8
                transform: Translate { y: tile.checked ? 3 : 0 }
                PixelSprite { spriteKey: tile.modelData.spriteKey; pixelScale: tile.modelData.scale; Accessible.ignored: true }
                Text {
                    text: tile.modelData.label
                    color: Theme.text
                    font.family: PixelFont.family
                    font.pixelSize: 16
                }
            }
            topPadding: 7
            bottomPadding: 10
            background: Item {
                implicitHeight: 46
                Rectangle {
                    visible: tile.visualFocus
                    anchors.fill: parent
                    anchors.margins: -3
                    color: "transparent"
                    border.width: 3
                    border.color: Theme.yellow
                }
                // The chosen tile is pressed in, in the accent's soft colour.
                PixelFrame {
                    anchors.fill: parent
                    sunken: tile.checked
                    fill: tile.checked ? Theme.accentSoft : Theme.card
                    border: tile.checked ? Theme.accent : Theme.outline
                    shadow: Theme.shadow
                    highlight: tile.checked ? "transparent" : Theme.highlight
                }
            }
        }
    }
}
