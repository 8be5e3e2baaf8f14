import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumaret.Ui

// One message as a card: sender, text or voice, reactions, time and state, and a copy button
// under a text message. A long press, a right-click, or the context-menu key or Shift+F10 while
// the message has the keyboard focus ask the page for the reaction picker; a chip toggles its
// reaction.
Item {
    id: bubble
    property ChatScreenModel screen
    property ThemeModel theme
    property string messageId
    property string text
    property string sender
    property string time
    property string deliveryState
    property string stateLabel
    property bool hasVoice
    property real voiceDurationMs
    property var reactions: []
    property string mineEmoji
    property bool canReact
    property real windowWidth: width
    property real textScale: 1.0
    property bool copied: false
    // The page opens the picker: it must outlive this row, which the list may destroy.
    signal reactionRequested()

    readonly property real bubbleWidth: MessageBubbleStyle.width(windowWidth)
    readonly property bool compact: MessageBubbleStyle.compact(textScale, windowWidth, deliveryState)

    implicitHeight: column.implicitHeight + 12

    Accessible.role: Accessible.ListItem
    Accessible.name: MessageBubbleStyle.accessibleName(sender, text, hasVoice ? voiceDurationMs : -1, time, stateLabel)
    Accessible.description: canReact ? "长按选择表情回应" : ""
    Keys.onPressed: event => {
        if (MessageBubbleStyle.opensReactions(event.key, event.modifiers)) {
            event.accepted = true
            bubble.pickReaction()
        } else if (!bubble.hasVoice && MessageBubbleStyle.copies(event.key, event.modifiers)) {
            event.accepted = true
            bubble.copy()
        } else if (bubble.hasVoice && voiceLoader.item && MessageBubbleStyle.plays(event.key, event.modifiers)) {
            event.accepted = true
            voiceLoader.item.play()
        }
    }

    function pickReaction() {
        if (canReact)
            reactionRequested()
    }

    function copy() {
        if (!screen.copyMessage(text))
            return
        copied = true
        copyTimer.restart()
    }

    Timer {
        id: copyTimer
        interval: 2000
        onTriggered: bubble.copied = false
    }

    ColumnLayout {
        id: column
        width: Math.min(bubble.bubbleWidth, bubble.width)
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 2

        Rectangle {
            id: card
            objectName: "message-card-" + bubble.messageId
            Layout.alignment: Qt.AlignHCenter
            Layout.minimumWidth: MessageBubbleStyle.cardMinWidth(bubble.windowWidth)
            Layout.maximumWidth: column.width
            Layout.preferredWidth: cardContent.implicitWidth + 28
            implicitHeight: cardContent.implicitHeight + 24
            radius: 19
            color: bubble.theme.surfaceContainerLowest
            // A focused message shows a ring in the primary colour.
            border.width: bubble.activeFocus ? 2 : 1
            border.color: bubble.activeFocus ? bubble.theme.primary
                                             : Qt.rgba(bubble.theme.outlineVariant.r, bubble.theme.outlineVariant.g,
                                                       bubble.theme.outlineVariant.b, 0.7)
            clip: true
            Accessible.role: Accessible.Grouping
            Accessible.description: bubble.canReact ? "长按选择表情回应" : ""

            MouseArea {
                anchors.fill: parent
                enabled: bubble.canReact
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                onPressAndHold: bubble.pickReaction()
                onClicked: mouse => {
                    if (mouse.button === Qt.RightButton)
                        bubble.pickReaction()
                }
            }

            ColumnLayout {
                id: cardContent
                anchors.fill: parent
                anchors.margins: 12
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                spacing: 6

                Label {
                    objectName: "message-id-" + bubble.messageId
                    text: bubble.sender
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: MessageBubbleStyle.sender(bubble.theme.dark)
                }

                Loader {
                    id: voiceLoader
                    active: bubble.hasVoice
                    visible: active
                    sourceComponent: VoiceBubble {
                        screen: bubble.screen
                        theme: bubble.theme
                        messageId: bubble.messageId
                        durationMs: bubble.voiceDurationMs
                    }
                }
                // Plain text, wrapped and justified, with every emoji in colour.
                ColourEmojiText {
                    objectName: "message-text-" + bubble.messageId
                    visible: !bubble.hasVoice
                    Layout.fillWidth: true
                    Layout.maximumWidth: column.width - 28
                    text: bubble.text
                    font.pixelSize: 15
                    lineHeight: 1.5
                    color: bubble.theme.onSurface
                }

                GridLayout {
                    Layout.fillWidth: true
                    columns: bubble.compact || bubble.reactions.length === 0 ? 1 : 2
                    columnSpacing: 8
                    rowSpacing: 6

                    Flow {
                        objectName: "message-reactions-" + bubble.messageId
                        visible: bubble.reactions.length > 0
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignBottom
                        spacing: 6
                        Repeater {
                            model: bubble.reactions
                            ReactionChip {
                                required property var modelData
                                theme: bubble.theme
                                messageId: bubble.messageId
                                emoji: modelData.emoji
                                count: modelData.count
                                mine: modelData.mine
                                canReact: bubble.canReact
                                onToggled: bubble.screen.react(bubble.messageId, emoji)
                            }
                        }
                    }

                    ColumnLayout {
                        objectName: "message-metadata-" + bubble.messageId
                        // Alone on its row it spans the footer, its texts flush right: a layout
                        // whose children cannot grow keeps its natural width at the left edge.
                        Layout.fillWidth: parent.columns === 1
                        Layout.alignment: Qt.AlignRight | Qt.AlignBottom
                        spacing: 0
                        Label {
                            objectName: "message-time-" + bubble.messageId
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignRight
                            text: bubble.time
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            color: bubble.theme.onSurfaceVariant
                        }
                        Label {
                            objectName: "message-state-" + bubble.messageId
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignRight
                            text: bubble.stateLabel
                            textFormat: Text.PlainText
                            font.pixelSize: 10
                            color: bubble.theme.onSurfaceVariant
                        }
                    }
                }
            }
        }

        ToolButton {
            id: copyButton
            objectName: "copy-message-" + bubble.messageId
            visible: !bubble.hasVoice
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 36
            implicitHeight: 36
            // Not a Tab stop: the list is one; Control+C copies the focused message.
            focusPolicy: Qt.NoFocus
            readonly property string tip: bubble.copied ? "已复制" : "复制消息"
            Accessible.name: tip
            // Qt's buttons offer a screen reader the press action but do nothing when it is taken.
            Accessible.onPressAction: clicked()
            // Beside the button, not the style's place above it: there it lay on the message's
            // last lines. Made only while hovered: a tip per bubble would cost every row a popup.
            Loader {
                active: copyButton.hovered
                sourceComponent: ToolTip {
                    parent: copyButton
                    visible: true
                    text: copyButton.tip
                    x: copyButton.width + 4
                    y: (copyButton.height - implicitHeight) / 2
                }
            }
            contentItem: Item {
                AppIcon {
                    id: copyIcon
                    objectName: "copy-icon-" + bubble.messageId
                    anchors.centerIn: parent
                    name: bubble.copied ? "check" : "copy"
                    size: 14
                    tint: bubble.theme.onSurfaceVariant
                    Behavior on name {
                        SequentialAnimation {
                            NumberAnimation { target: copyIcon; property: "opacity"; to: 0; duration: 75 }
                            PropertyAction {}
                            NumberAnimation { target: copyIcon; property: "opacity"; to: 1; duration: 75 }
                        }
                    }
                }
            }
            onClicked: bubble.copy()
        }
    }
}
