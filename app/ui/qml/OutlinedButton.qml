import QtQuick
import Lumaret.Ui
import QtQuick.Templates as T

// Outlined button: transparent with a 1 px outline-variant border, primary text. On the bare
// template with the style's button metrics, like FilledButton, for the same reason.
T.Button {
    id: button
    property ThemeModel theme
    property string iconName: ""
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: 48
    padding: 12
    horizontalPadding: 8
    spacing: 6
    // Qt's buttons offer a screen reader the press action but do nothing when it is taken.
    Accessible.onPressAction: clicked()
    topInset: 0
    bottomInset: 0
    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            // Made only for a button with an icon.
            Loader {
                active: button.iconName.length > 0
                visible: active
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: AppIcon {
                    name: button.iconName
                    size: 18
                    tint: button.enabled ? button.theme.primary : button.theme.onSurfaceVariant
                }
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: button.text
                textFormat: Text.PlainText
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: button.enabled ? button.theme.primary : button.theme.onSurfaceVariant
            }
        }
    }
    background: Rectangle {
        radius: button.theme.filledButtonRadius
        color: button.down ? button.theme.surfaceContainer : "transparent"
        border.width: 1
        border.color: button.theme.outlineVariant
        opacity: button.enabled ? 1 : 0.6
    }
}
