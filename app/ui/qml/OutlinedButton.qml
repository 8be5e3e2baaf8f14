import QtQuick
import Lumaret.Ui
import QtQuick.Controls

// Outlined button: transparent with a 1 px outline-variant border, primary text.
Button {
    id: button
    property ThemeModel theme
    implicitHeight: 48
    topInset: 0
    bottomInset: 0
    contentItem: Label {
        text: button.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.weight: Font.DemiBold
        color: button.enabled ? button.theme.primary : button.theme.onSurfaceVariant
    }
    background: Rectangle {
        radius: button.theme.filledButtonRadius
        color: button.down ? button.theme.surfaceContainer : "transparent"
        border.width: 1
        border.color: button.theme.outlineVariant
        opacity: button.enabled ? 1 : 0.6
    }
}
