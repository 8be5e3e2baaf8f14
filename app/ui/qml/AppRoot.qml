import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Controls.Material

// The application root the host loads: theme, gate-or-pages switch, snack bar and privacy cover.
// Every rule lives in AppRootModel; this file only places things.
Item {
    id: app
    objectName: "app-root"
    anchors.fill: parent

    readonly property AppRootModel model: AppRootModel {}
    readonly property ThemeModel theme: model.theme
    // Read through the root: it is attached to an item that joins the window, so it follows
    // the window once the host shows this view (an item parented to null never would).
    readonly property Item overlayLayer: Overlay.overlay

    Material.theme: model.darkPalette ? Material.Dark : Material.Light
    Material.primary: theme.primary
    Material.accent: theme.primary
    Material.background: theme.surface
    Material.foreground: theme.onSurface

    Rectangle {
        anchors.fill: parent
        color: app.theme.surface
    }

    // Kept alive while covered (state, half-typed text), but neither painted nor reachable.
    Item {
        id: content
        objectName: "app-content"
        anchors.fill: parent
        visible: !app.model.shield.obscured

        // Leaving the gate builds a fresh navigator, so pages open before the block are gone.
        Loader {
            id: stage
            objectName: "stage"
            anchors.fill: parent
            sourceComponent: app.model.gateShown ? gateComponent : pagesComponent
        }
    }

    // The gate comes from its file when it shows: a start that never shows it compiles neither it
    // nor the controls only it uses before the home screen's first frame.
    Component {
        id: gateComponent
        FileLoader {
            file: Qt.resolvedUrl("UpgradeGate.qml")
            properties: ({root: app.model, theme: app.theme})
        }
    }

    Component {
        id: pagesComponent
        Item {
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width, 1120)
                height: parent.height
                color: app.theme.surface

                StackView {
                    id: navigator
                    objectName: "navigator"
                    anchors.fill: parent
                    initialItem: HomePage {
                        root: app.model
                        theme: app.theme
                    }
                }
            }
        }
    }

    SnackBar {
        parent: app.overlayLayer
        queue: app.model.snackBar
        theme: app.theme
    }

    // In the overlay layer, so it also covers open dialogs, menus and sheets.
    PrivacyCover {
        parent: app.overlayLayer
        anchors.fill: parent
        z: 1000000
        visible: app.model.shield.obscured
        theme: app.theme
    }

    Component.onCompleted: model.start()
}
