import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumaret.Ui

// One reaction under a message: its emoji and count, the own reaction in a filled blue.
AbstractButton {
    id: chip
    property ThemeModel theme
    property string messageId
    property string emoji
    property int count
    property bool mine
    property bool canReact
    signal toggled

    objectName: "reaction-" + messageId + "-" + emoji
    implicitWidth: Math.max(48, row.implicitWidth + 20)
    implicitHeight: 40
    // Not a Tab stop: the list is one, and its focused message opens the picker by keyboard.
    focusPolicy: Qt.NoFocus
    Accessible.role: canReact ? Accessible.Button : Accessible.StaticText
    Accessible.name: EmojiGlyphModel.chipLabel(emoji, count)
    Accessible.selected: mine
    Accessible.onPressAction: if (canReact) chip.toggled()
    onClicked: if (canReact) chip.toggled()

    background: Rectangle {
        radius: 18
        color: MessageBubbleStyle.chipBackground(chip.mine, chip.theme.dark)
        Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.OutQuad } }
    }
    contentItem: Item {
        RowLayout {
            id: row
            anchors.centerIn: parent
            spacing: 5
            EmojiGlyph {
                emoji: chip.emoji
                size: 23
                Accessible.ignored: true
            }
            Label {
                objectName: "reaction-count"
                text: chip.count
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: MessageBubbleStyle.chipText(chip.mine, chip.theme.dark)
                Accessible.ignored: true
            }
        }
    }
}
