import QtQuick
import QtQuick.Layouts
import Quorvel.App

// A framed surface that stacks its content in a column.
Rectangle {
    id: panel
    default property alias content: column.data
    property int padding: 14
    property alias spacing: column.spacing
    implicitHeight: column.implicitHeight + 2 * padding
    implicitWidth: column.implicitWidth + 2 * padding
    radius: 6
    color: Theme.surface
    border.width: 2
    border.color: Theme.outline
    ColumnLayout {
        id: column
        x: panel.padding
        y: panel.padding
        width: panel.width - 2 * panel.padding
        spacing: 10
    }
}
