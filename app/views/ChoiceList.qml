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
            padding: 8
            onClicked: {
                if (index !== list.selectedIndex) SoundFeedback.select()
                list.chosen(index)
            }
            Keys.onReturnPressed: clicked()
            onActiveFocusChanged: if (activeFocus) FocusReveal.reveal(tile)
            Keys.onEnterPressed: clicked()
            contentItem: RowLayout {
                spacing: 8
                PixelSprite { spriteKey: tile.modelData.spriteKey; pixelScale: tile.modelData.scale; Accessible.ignored: true }
                Text {
                    text: tile.modelData.label
                    color: Theme.text
                    font.pixelSize: 15
                }
            }
            background: Rectangle {
                implicitHeight: 44
                radius: 4
                color: tile.checked ? Theme.accentSoft : Theme.card
                border.width: tile.visualFocus ? 3 : 2
                border.color: tile.visualFocus ? Theme.yellow : (tile.checked ? Theme.accent : Theme.outline)
            }
        }
    }
}
