import QtQuick
import Lumaret.Ui

// One interface icon: a monochrome SVG of icons/, drawn in `tint` (never an emoji glyph, whose
// colours would ignore the palette); dimmed like a disabled control's text when `dimmed`.
// Icons repeated down a list share one tinted image (TintedIcon) instead of each reading the
// SVG and tinting a copy of its own.
TintedIcon {
    id: icon
    property real size: 24
    property color tint: "black"
    property bool dimmed: false
    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    Accessible.ignored: true
    color: icon.dimmed ? Qt.rgba(icon.tint.r, icon.tint.g, icon.tint.b, icon.tint.a * 0.38) : icon.tint
}
