import QtQuick
import QtQuick.Layouts
import Quorvel.App

// A framed pixel surface that stacks its content in a column.
PixelFrame {
    id: panel
    default property alias content: column.data
    property alias spacing: column.spacing
    property color color: Theme.surface
    fill: color
    border: Theme.outline
    shadow: Theme.shadow
    highlight: Theme.highlight
    padding: 11
    contentItem: ColumnLayout {
        id: column
        spacing: 10
    }
}
