import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaret.Ui

// The voice sheet's content: record, change the voice on the device, listen, send.
ColumnLayout {
    id: composer
    objectName: "voice-composer"
    property ChatScreenModel screen
    property ThemeModel theme
    readonly property VoiceComposerModel voiceModel: voice
    signal closeRequested
    spacing: 12

    VoiceComposerModel {
        id: voice
        screen: composer.screen
        onCloseRequested: composer.closeRequested()
    }

    Label {
        Layout.fillWidth: true
        text: "变声语音"
        textFormat: Text.PlainText
        font.pixelSize: 18
        font.bold: true
        color: composer.theme.onSurface
    }
    Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: "在本机改变音高与音色，保留语气。原声不上传；变声仍可能被声纹、说话方式或内容关联到你。"
        textFormat: Text.PlainText
        color: composer.theme.onSurfaceVariant
    }

    // Recording.
    ColumnLayout {
        visible: voice.face === "recording"
        Layout.fillWidth: true
        spacing: 8
        Label {
            objectName: "voice-recording-line"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: voice.recordingLine
            textFormat: Text.PlainText
            color: composer.theme.onSurface
            Accessible.role: Accessible.StaticText
            // Read out at most once a second.
            Accessible.name: voice.recordingAnnouncement
        }
        FilledButton {
            objectName: "voice-stop"
            Layout.fillWidth: true
            theme: composer.theme
            iconName: "stop"
            text: "停止并变声"
            onClicked: voice.finish()
        }
    }

    // Starting, processing or sending.
    ColumnLayout {
        visible: voice.face === "busy"
        Layout.fillWidth: true
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: parent.visible
        }
        Label {
            objectName: "voice-busy-line"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: voice.busyLine
            textFormat: Text.PlainText
            color: composer.theme.onSurface
        }
    }

    // A result to listen to and send.
    ColumnLayout {
        visible: voice.face === "ready"
        Layout.fillWidth: true
        spacing: 8
        Label {
            objectName: "voice-result-line"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: voice.resultLine
            textFormat: Text.PlainText
            color: composer.theme.onSurface
        }
        TextButton {
            objectName: "voice-preview"
            Layout.fillWidth: true
            // Text buttons in the accent colour, readable on either palette.
            Material.foreground: composer.theme.primary
            enabled: voice.previewEnabled
            text: voice.previewPlaying ? "停止试听" : "试听变声语音"
            icon.source: Qt.resolvedUrl(voice.previewPlaying ? "icons/stop.svg" : "icons/play.svg")
            icon.width: 18
            icon.height: 18
            onClicked: voice.preview()
        }
        FilledButton {
            objectName: "voice-send"
            Layout.fillWidth: true
            theme: composer.theme
            enabled: voice.sendEnabled
            iconName: "send"
            text: "发送变声语音"
            onClicked: voice.send()
        }
        Label {
            visible: voice.previewHint
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "请先试听变声效果，再决定是否发送。"
            textFormat: Text.PlainText
            color: composer.theme.onSurfaceVariant
        }
        TextButton {
            objectName: "voice-rerecord"
            Layout.alignment: Qt.AlignHCenter
            Material.foreground: composer.theme.primary
            enabled: voice.cancelEnabled
            text: "重新录制"
            onClicked: voice.record()
        }
    }

    FilledButton {
        objectName: "voice-record"
        visible: voice.face === "idle"
        Layout.fillWidth: true
        theme: composer.theme
        iconName: "microphone"
        text: "开始录音（最长 30 秒）"
        onClicked: voice.record()
    }

    Label {
        objectName: "voice-message"
        visible: voice.message !== ""
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: voice.message
        textFormat: Text.PlainText
        color: composer.theme.error
    }

    TextButton {
        objectName: "voice-cancel"
        Layout.alignment: Qt.AlignHCenter
        Material.foreground: composer.theme.primary
        enabled: voice.cancelEnabled
        text: "取消"
        onClicked: composer.closeRequested()
    }
}
