import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.App

// The root view: the scene behind, the current page, the overlay with its backdrop, and the notice.
FocusScope {
    id: root
    required property MainViewModel shell
    readonly property bool narrow: width < 820
    // What a phone's system bars and keyboard cover; zero on the desktop.
    property real safeTop: 0
    property real safeBottom: 0
    property real keyboardHeight: 0
    readonly property real bottomInset: Math.max(safeBottom, keyboardHeight)
    readonly property real sceneHeight: Math.round(Math.max(safeTop + 172, height * 0.25))
    focus: true

    Keys.onEscapePressed: (event) => { event.accepted = root.shell.tryGoBack() }
    Keys.onBackPressed: (event) => { event.accepted = root.shell.tryGoBack() }

    StatusBackdrop {
        objectName: "statusScene"
        anchors.fill: parent
        kind: root.shell.home.status.kind
        groundRatio: root.narrow ? root.sceneHeight / Math.max(1, root.height) : 0.76
        anchorRatio: root.narrow ? 0.5 : 0.22
    }

    Text {
        objectName: "appTitle"
        x: root.narrow ? 18 : 32
        y: root.narrow ? root.safeTop + 14 : 30
        text: Texts.tr("app_title")
        color: Theme.text
        font.pixelSize: root.narrow ? 26 : 38
        font.bold: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    ViewForModel {
        id: page
        objectName: "pageArea"
        model: root.shell.currentPage
        shell: root.shell
        focus: !root.shell.overlay
        x: root.narrow ? 10 : root.width - width - 28
        y: root.narrow ? root.sceneHeight + 22 : 28
        width: root.narrow ? root.width - 20 : Math.min(root.width * 0.52, 600)
        height: root.narrow ? Math.max(root.height - (root.sceneHeight + 22) - root.bottomInset - 10, 120)
                            : root.height - 56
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
        objectName: "overlayArea"
        model: root.shell.overlay
        shell: root.shell
        visible: root.shell.overlay !== null
        focus: root.shell.overlay !== null
        width: Math.min(root.width - 20, 560)
        x: (root.width - width) / 2
        y: root.narrow ? Math.max(root.safeTop + 56, (root.height - height) / 2) : (root.height - height) / 2
    }

    Rectangle {
        objectName: "notice"
        visible: root.shell.hasStatusMessage
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24 + root.bottomInset
        width: Math.min(noticeText.implicitWidth + 32, root.width - 40)
        height: noticeText.implicitHeight + 20
        radius: 4
        color: Theme.outline
        Text {
            id: noticeText
            anchors.centerIn: parent
            width: parent.width - 32
            horizontalAlignment: Text.AlignHCenter
            text: root.shell.statusMessage
            color: Theme.onAccent
            font.pixelSize: 15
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
