import QtQuick
import QtQuick.Controls
import Lumaret.Ui

// A tool button that shows one interface icon in the theme's colour, dimmed while disabled, with
// `tip` as its tool tip and accessible name.
ToolButton {
    id: button
    property ThemeModel theme
    property string iconName
    property color tint: theme ? theme.onSurface : "black"
    property string tip
    property real iconSize: 22
    icon.source: iconName.length > 0 ? Qt.resolvedUrl("icons/" + iconName + ".svg") : ""
    icon.width: iconSize
    icon.height: iconSize
    icon.color: enabled ? tint : Qt.rgba(tint.r, tint.g, tint.b, tint.a * 0.38)
    display: AbstractButton.IconOnly
    // Qt's buttons offer a screen reader the press action but do nothing when it is taken.
    Accessible.onPressAction: clicked()
    ToolTip.text: tip
    ToolTip.visible: tip.length > 0 && hovered
    Accessible.name: tip
}
