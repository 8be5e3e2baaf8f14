import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Controls.Material

// A modal dialog drawn from the theme: a high surface container with large corners and the
// title in the large title style (the toolkit's own look draws its shadow with an effect that
// not every renderer has, and would leave the body unpainted).
Dialog {
    id: dialog
    property ThemeModel theme
    modal: true
    anchors.centerIn: Overlay.overlay
    padding: 24
    topPadding: 12
    Material.foreground: theme.onSurface
    Material.accent: theme.primary

    // Named by its title for screen readers.
    AccessiblePopupName {
        target: dialog.contentItem ? dialog.contentItem.parent : null
        name: dialog.title
    }

    background: Rectangle {
        radius: 28
        color: dialog.theme.surfaceContainerHigh
        border.width: 1
        border.color: dialog.theme.outlineVariant
    }
    header: Label {
        text: dialog.title
        textFormat: Text.PlainText
        visible: text.length > 0
        padding: 24
        bottomPadding: 0
        wrapMode: Text.Wrap
        font.pixelSize: dialog.theme.titleLargeSize
        font.weight: dialog.theme.titleLargeWeight
        color: dialog.theme.onSurface
    }
}
