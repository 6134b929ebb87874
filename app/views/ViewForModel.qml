import QtQuick
import Quorvel.App

// The one place that maps a view model's type to the view that shows it. A new model builds a new view, given
// its model once, so that a view never sees a model of another type.
Loader {
    id: loader
    property QtObject model: null
    property MainViewModel shell: null

    readonly property var views: ({
        "HomeViewModel": "HomeView.qml",
        "NewProfileViewModel": "NewProfileView.qml",
        "SettingsViewModel": "SettingsView.qml",
        "ConsoleViewModel": "ConsoleView.qml",
        "UpdateDialogViewModel": "UpdateDialogView.qml",
        "ConfirmDialogViewModel": "ConfirmDialogView.qml"
    })

    function show() {
        const file = model && shell ? views[shell.kindOf(model)] : undefined
        if (file)
            setSource(file, { "vm": model, "shell": shell })
        else
            source = ""
    }
    onModelChanged: show()
    onShellChanged: show()
}
