import QtQuick
import QtQuick.Controls.impl

// One interface icon: a monochrome SVG of icons/, drawn in `tint` (never an emoji glyph, whose
// colours would ignore the palette); dimmed like a disabled control's text when `dimmed`.
Item {
    id: icon
    property string name
    property real size: 24
    property color tint: "black"
    property bool dimmed: false
    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    Accessible.ignored: true

    IconImage {
        anchors.fill: parent
        sourceSize: Qt.size(icon.size, icon.size)
        source: icon.name.length > 0 ? Qt.resolvedUrl("icons/" + icon.name + ".svg") : ""
        color: icon.dimmed ? Qt.rgba(icon.tint.r, icon.tint.g, icon.tint.b, icon.tint.a * 0.38) : icon.tint
        fillMode: Image.PreserveAspectFit
    }
}
