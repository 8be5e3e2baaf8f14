import QtQuick
import Lumaret.Ui

// One emoji: the catalogue's image, else the character (also when the image cannot be loaded).
Item {
    id: glyph
    property string emoji
    property real size: 24
    readonly property url image: EmojiGlyphModel.image(emoji)
    readonly property bool showsImage: image.toString() !== "" && picture.status !== Image.Error

    width: size
    height: size
    Accessible.role: Accessible.Graphic
    readonly property string accessibleName: EmojiGlyphModel.name(emoji)
    Accessible.name: accessibleName

    Image {
        id: picture
        objectName: "emoji-image"
        anchors.fill: parent
        visible: glyph.showsImage
        source: glyph.image
        sourceSize.width: 72
        sourceSize.height: 72
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        smooth: true
    }
    Text {
        anchors.fill: parent
        visible: !glyph.showsImage
        // Laying out a colour emoji loads its bitmap: only when the character is what shows.
        text: glyph.showsImage ? "" : glyph.emoji
        textFormat: Text.PlainText
        font.pixelSize: glyph.size
        lineHeight: 1.0
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
