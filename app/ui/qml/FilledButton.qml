import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Templates as T

// Filled button: primary fill, filled-button radius, no border line; optional busy ring in
// place of its icon. Built on the bare template with the style's button metrics: it draws its
// own background and content, and the style's button file would load the elevation effect
// (and its shaders' items) at every start for nothing.
T.Button {
    id: button
    property ThemeModel theme
    property string iconName: ""
    property bool busy: false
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
        spacing: 8
        anchors.centerIn: parent
        // Made only while busy: a ring that is never shown still costs its creation.
        Loader {
            active: button.busy
            visible: active
            width: 20
            height: 20
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: BusyIndicator {
                running: true
                Material.accent: button.theme.onPrimary
            }
        }
        AppIcon {
            visible: !button.busy && button.iconName.length > 0
            name: button.iconName
            size: 18
            tint: button.enabled ? button.theme.onPrimary : button.theme.onSurfaceVariant
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: button.text
            textFormat: Text.PlainText
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: button.enabled ? button.theme.onPrimary : button.theme.onSurfaceVariant
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    }
    background: Rectangle {
        radius: button.theme.filledButtonRadius
        // Disabled, a faint wash of the text colour: a container tone can match the surface it
        // stands on (a sheet), and the button would read as a plain line of text.
        color: button.enabled ? button.theme.primary
                              : Qt.rgba(button.theme.onSurface.r, button.theme.onSurface.g, button.theme.onSurface.b, 0.12)
        opacity: button.down ? 0.85 : 1
    }
}
