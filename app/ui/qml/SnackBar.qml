import QtQuick
import Lumaret.Ui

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
    // Above a sheet standing on the window's foot, whose last row (often an action) it would
    // cover; never above the window's top.
    anchors.bottomMargin: parent ? Math.max(24, Math.min(24 + sheetHeight(), parent.height - height - 24)) : 24
    width: Math.min(label.implicitWidth + 32, (parent ? parent.width : 400) - 32)
    height: label.implicitHeight + 24
    radius: 8
    color: theme.onSurface

    // The height of the tallest item in the overlay that stands on its bottom edge below its top
    // (a bottom sheet, also while it slides); read in a binding, so it follows them.
    function sheetHeight() {
        const overlay = bar.parent
        let top = overlay.height
        for (let i = 0; i < overlay.children.length; ++i) {
            const item = overlay.children[i]
            if (item !== bar && item.visible && item.y > 0 && item.y < top
                    && item.y + item.height >= overlay.height - 1)
                top = item.y
        }
        return overlay.height - top
    }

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
