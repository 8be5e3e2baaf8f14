import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumaret.Ui

// The play button of one voice message.
ColumnLayout {
    id: bubble
    property ChatScreenModel screen
    property ThemeModel theme
    property string messageId
    property alias durationMs: voice.durationMs
    spacing: 2

    // The focused message plays by keyboard: its button is no Tab stop of its own.
    function play() {
        if (!voice.loading)
            voice.play()
    }

    VoiceBubbleModel {
        id: voice
        screen: bubble.screen
        messageId: bubble.messageId
    }

    TextButton {
        objectName: "voice-play-" + bubble.messageId
        focusPolicy: Qt.NoFocus
        enabled: !voice.loading
        text: voice.label
        readonly property bool playing: voice.playing
        icon.width: 18
        icon.height: 18
        contentItem: RowLayout {
            spacing: 6
            BusyIndicator {
                visible: voice.loading
                running: visible
                Layout.preferredWidth: 18
                Layout.preferredHeight: 18
                padding: 0
            }
            AppIcon {
                objectName: "voice-icon-" + bubble.messageId
                visible: !voice.loading
                name: voice.playing ? "stop" : "play"
                size: 18
                tint: bubble.theme.primary
            }
            Label {
                text: voice.label
                textFormat: Text.PlainText
                color: bubble.theme.primary
            }
        }
        onClicked: voice.play()
    }
    Label {
        objectName: "voice-error-" + bubble.messageId
        visible: voice.error !== ""
        text: voice.error
        textFormat: Text.PlainText
        color: bubble.theme.error
        font.pixelSize: 12
    }
}
