import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lumaret.Ui

// A modal sheet rising from the bottom of the window, at most `maxWidth` wide. Created for one
// showing and destroyed when it has closed, so its state starts fresh every time.
Popup {
    id: sheet
    property ThemeModel theme
    property real maxWidth: 600
    property int openMs: 220
    property int closeMs: 180
    default property alias content: body.data
    // What a screen reader calls the sheet.
    property string title

    AccessiblePopupName {
        target: body.parent
        name: sheet.title
    }

    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(parent ? parent.width : maxWidth, maxWidth)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    height: Math.min(implicitHeight, parent ? parent.height - 24 : implicitHeight)
    padding: 20
    topPadding: 16
    // The overlay is outside the page, so the page's control colours do not reach the sheet's
    // buttons and fields: they take them from the theme here, as the dialogs do.
    Material.theme: theme.dark ? Material.Dark : Material.Light
    Material.foreground: theme.onSurface
    Material.accent: theme.primary
    Material.primary: theme.primary
    // A black scrim on either palette: the page recedes instead of turning grey.
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.45) }

    // Opaque and raised above the page in both palettes (on black the lower containers are the
    // page's own black), with the dialogs' outline so its edge shows over the dimmed page.
    background: Rectangle {
        color: sheet.theme.surfaceContainerHigh
        radius: 24
        border.width: 1
        border.color: sheet.theme.outlineVariant
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: parent.border.width
            anchors.rightMargin: parent.border.width
            height: parent.radius
            color: parent.color
        }
    }

    contentItem: Item {
        id: body
        implicitHeight: childrenRect.height
        implicitWidth: childrenRect.width
    }

    enter: Transition {
        NumberAnimation { property: "y"; from: sheet.parent ? sheet.parent.height : 0; duration: sheet.openMs; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "y"; to: sheet.parent ? sheet.parent.height : 0; duration: sheet.closeMs; easing.type: Easing.InCubic }
    }

    onClosed: destroy()
}
