import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.App

// The root view: the pixel scene behind, the title, the current page, the overlay with its backdrop, and the
// notice. Where each goes comes from the layout: narrow (a phone: scene on top, page below its ground line) or
// wide (the scene fills the window, the page stands on the right).
FocusScope {
    id: root
    required property MainViewModel shell
    readonly property alias layout: layoutState
    readonly property bool narrow: layoutState.narrow
    focus: true

    Keys.onEscapePressed: (event) => { event.accepted = root.shell.tryGoBack() }
    Keys.onBackPressed: (event) => { event.accepted = root.shell.tryGoBack() }

    MainViewLayout {
        id: layoutState
        view: root
    }

    StatusScene {
        id: scene
        objectName: "statusScene"
        anchors.fill: parent
        kind: root.shell.home.status.kind
        groundRatio: layoutState.groundRatio
        anchorRatio: layoutState.anchorRatio
        Accessible.role: Accessible.Button
        Accessible.name: Texts.tr("toggle_theme")
        onThemeToggleRequested: (night) => root.shell.toggleTheme(night)
    }

    PixelTitle {
        objectName: "appTitle"
        x: layoutState.headerX
        y: layoutState.headerY
        textSize: layoutState.headerSize
        pixelScale: root.narrow ? 2 : 3
        Accessible.role: Accessible.Heading
        Accessible.name: Texts.tr("app_title")
    }

    ViewForModel {
        id: page
        objectName: "pageArea"
        model: root.shell.currentPage
        shell: root.shell
        focus: !root.shell.overlay
        readonly property rect room: layoutState.pageRect
        x: room.x
        width: room.width
        // Narrow pages fill the room below the ground line; wide ones are as tall as their content, centred.
        height: root.narrow || !item || item.fillsHeight ? room.height : Math.min(room.height, item.implicitHeight)
        y: root.narrow ? room.y : (root.height - height) / 2
    }

    Rectangle {
        id: backdrop
        objectName: "overlayBackdrop"
        anchors.fill: parent
        visible: root.shell.overlay !== null
        color: Theme.backdrop
        MouseArea {
            anchors.fill: parent
            onClicked: root.shell.backdropPressed()
        }
    }

    ViewForModel {
        id: overlay
        objectName: "overlayArea"
        model: root.shell.overlay
        shell: root.shell
        visible: root.shell.overlay !== null
        focus: root.shell.overlay !== null
        width: Math.min(root.width - 20, 560)
        height: item ? Math.min(item.implicitHeight, layoutState.overlayMaxHeight) : 0
        x: (root.width - width) / 2
        y: root.narrow ? Math.max(layoutState.overlayTop, (root.height - layoutState.bottomInset - height) / 2)
                       : (root.height - height) / 2
    }

    PixelFrame {
        objectName: "notice"
        visible: root.shell.hasStatusMessage
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24 + layoutState.bottomInset
        width: Math.min(noticeText.implicitWidth + 2 * padding + 6, root.width - 40)
        fill: Theme.text
        border: Theme.outline
        shadow: Theme.shadow
        padding: 9
        contentItem: Text {
            id: noticeText
            horizontalAlignment: Text.AlignHCenter
            text: root.shell.statusMessage
            color: Theme.background
            font.family: PixelFont.family
            font.pixelSize: 16
            wrapMode: Text.Wrap
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }

    // The mouse's back button goes back like Escape.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.BackButton
        onClicked: root.shell.tryGoBack()
    }
}
