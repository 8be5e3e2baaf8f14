import QtQuick
import QtQuick.Controls

// A one-character icon in a given colour (the views use plain symbols, no icon font).
Label {
    property string glyph
    property real size: 21
    property color tint: "black"
    text: glyph
    color: tint
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
