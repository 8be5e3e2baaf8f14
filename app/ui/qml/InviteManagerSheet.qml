import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaret.Ui

// The invitations created on this device, read once when the sheet opens.
ChatSheet {
    id: sheet
    objectName: "invite-manager"
    title: "本机创建的邀请"
    property ChatScreenModel screen
    property var rows: []

    Connections {
        target: sheet.screen
        function onInviteRevoked() {
            sheet.close()
        }
    }

    ColumnLayout {
        width: sheet.availableWidth
        spacing: 8
        Label {
            text: "本机创建的邀请"
            textFormat: Text.PlainText
            font.pixelSize: 18
            font.bold: true
            color: sheet.theme.onSurface
        }
        Label {
            objectName: "invite-manager-empty"
            visible: sheet.rows.length === 0
            text: "暂无邀请"
            textFormat: Text.PlainText
            color: sheet.theme.onSurface
        }
        Repeater {
            model: sheet.rows
            RowLayout {
                required property var modelData
                Layout.fillWidth: true
                // The texts take the spare width (a nested layout grows no wider than its
                // children allow), which puts "撤销" at the sheet's right edge.
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Label {
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                        text: modelData.title
                        textFormat: Text.PlainText
                        color: sheet.theme.onSurface
                    }
                    Label {
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                        text: modelData.subtitle
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: sheet.theme.onSurfaceVariant
                    }
                }
                TextButton {
                    objectName: "invite-revoke-" + modelData.inviteId
                    Material.foreground: sheet.theme.primary
                    enabled: !sheet.screen.revoking
                    text: "撤销"
                    onClicked: sheet.screen.revokeInvite(modelData.inviteId)
                }
            }
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "撤销仅阻止新成员使用该邀请，不会移除已加入成员或撤销已经分享的群密钥。"
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: sheet.theme.onSurfaceVariant
        }
    }
}
