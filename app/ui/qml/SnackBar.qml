import QtQuick
import Lumaret.Ui
import QtQuick.Controls

// Floating message at the bottom; the queue decides what shows and for how long.
Rectangle {
    id: bar
    objectName: "snack-bar"
    property SnackBarQueue queue
    property ThemeModel theme
    visible: queue.showing
    z: 500000
    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.bottomMargin: 24
    width: Math.min(label.implicitWidth + 32, (parent ? parent.width : 400) - 32)
    height: label.implicitHeight + 24
    radius: 8
    color: theme.onSurface

    Text {
        id: label
        objectName: "snack-bar-text"
        anchors.fill: parent
        anchors.margins: 12
        text: bar.queue.text
        textFormat: Text.PlainText
        font.pixelSize: 14
        color: bar.theme.surface
        wrapMode: Text.Wrap
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
}
