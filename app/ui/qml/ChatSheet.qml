import QtQuick
import QtQuick.Controls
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

    background: Rectangle {
        color: sheet.theme.surfaceContainerLow
        radius: 24
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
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
