import QtQuick
import QtQuick.Layouts
import Quorvel.App

// The top of a secondary page: the back button and the page's title.
RowLayout {
    id: header
    property string title: ""
    property MainViewModel shell: null
    spacing: 10
    AppButton {
        objectName: "backButton"
        text: "\u2190"
        Accessible.name: Texts.tr("back")
        command: header.shell ? header.shell.goBackCommand : null
    }
    HeadingPlate {
        Layout.maximumWidth: header.width - 60
        text: header.title
    }
    Item { Layout.fillWidth: true }
}
