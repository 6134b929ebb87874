import QtQuick
import Quorvel.App

// A page's heading on a small framed plate, so that it reads on the sky and on the earth alike.
PixelFrame {
    id: plate
    property alias text: label.text
    fill: Theme.surface
    border: Theme.outline
    shadow: Theme.shadow
    highlight: Theme.highlight
    padding: 3
    Accessible.role: Accessible.Heading
    Accessible.name: label.text
    contentItem: Text {
        id: label
        leftPadding: 6
        rightPadding: 6
        color: Theme.text
        font.family: PixelFont.family
        font.pixelSize: 22
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }
}
