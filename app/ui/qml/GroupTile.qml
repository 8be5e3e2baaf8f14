import QtQuick
import Lumaret.Ui

// One joined group on the home page: its avatar initial, name, who made it, a dot while it has
// messages not seen yet, and a chevron. Twenty of these are much of the home screen's first
// frame, so each is lean: typed roles (its bindings compile ahead of time), no content item, and
// places worked out from the tile's padding rather than bound to neighbouring items.
RowButton {
    id: tile
    required property int index
    required property string name
    required property string initial
    required property string subtitle
    required property bool unseen
    // The left edges of the chevron and of the dot, when shown.
    readonly property real chevronX: width - rightPadding - 22
    readonly property real dotX: chevronX - 12 - 9

    objectName: "group-tile-" + index
    text: tile.name + "，" + tile.subtitle
    implicitHeight: 68
    radius: tile.theme.cardRadius
    fill: tile.theme.surfaceContainerLow
    outline: tile.theme.outlineVariant

    Rectangle {
        x: tile.leftPadding
        y: tile.topPadding + Math.round((tile.availableHeight - height) / 2)
        width: 42
        height: 42
        radius: 21
        color: tile.theme.primaryContainer
        Text {
            anchors.centerIn: parent
            text: tile.initial
            textFormat: Text.PlainText
            font.pixelSize: 18
            font.bold: true
            color: tile.theme.onPrimaryContainer
        }
    }
    Text {
        id: tileName
        objectName: "group-name"
        x: tile.leftPadding + 54
        // Heights, not implicit heights: asking an eliding text for its implicit height lays it
        // out once more, unbounded.
        y: tile.topPadding + Math.round((tile.availableHeight - (height + 2 + subtitle.height)) / 2)
        width: (tile.unseen ? tile.dotX : tile.chevronX) - 12 - x
        text: tile.name
        textFormat: Text.PlainText
        font.pixelSize: 14
        font.bold: true
        elide: Text.ElideRight
        color: tile.theme.onSurface
    }
    Text {
        id: subtitle
        objectName: "group-subtitle"
        x: tile.leftPadding + 54
        y: tileName.y + tileName.height + 2
        text: tile.subtitle
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: tile.theme.onSurfaceVariant
    }
    Rectangle {
        objectName: "unseen-dot"
        visible: tile.unseen
        x: tile.dotX
        y: tile.topPadding + Math.round((tile.availableHeight - height) / 2)
        width: 9
        height: 9
        radius: 4.5
        color: tile.theme.primary
    }
    TintedIcon {
        x: tile.chevronX
        y: tile.topPadding + Math.round((tile.availableHeight - height) / 2)
        width: 22
        height: 22
        name: "chevron-right"
        color: tile.theme.onSurfaceVariant
    }
}
