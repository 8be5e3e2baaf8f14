import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaret.Ui

// The new invitation's code, to copy and share privately, or to revoke at once.
ChatSheet {
    id: sheet
    objectName: "invite-sheet"
    title: "邀请朋友加入"
    property ChatScreenModel screen

    Connections {
        target: sheet.screen
        function onInviteRevoked(inviteId) {
            if (inviteId === sheet.screen.inviteId)
                sheet.close()
        }
    }

    ColumnLayout {
        width: sheet.availableWidth
        spacing: 12
        Label {
            text: "邀请朋友加入"
            textFormat: Text.PlainText
            font.pixelSize: 18
            font.bold: true
            color: sheet.theme.onSurface
        }
        Label {
            objectName: "invite-group-line"
            Layout.fillWidth: true
            text: sheet.screen.inviteGroupName + " · 有效期 24 小时"
            textFormat: Text.PlainText
            color: sheet.theme.onSurfaceVariant
            wrapMode: Text.Wrap
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: code.implicitHeight + 24
            radius: 12
            color: sheet.theme.surfaceContainerLowest
            TextEdit {
                id: code
                objectName: "compact-invite-code"
                anchors.fill: parent
                anchors.margins: 12
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                text: sheet.screen.inviteCode
                textFormat: TextEdit.PlainText
                font.family: "monospace"
                font.pixelSize: 13
                color: sheet.theme.onSurface
            }
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "直接粘贴即可入群，无需添加前缀。"
            textFormat: Text.PlainText
            color: sheet.theme.onSurfaceVariant
        }
        InfoCard {
            Layout.fillWidth: true
            theme: sheet.theme
            icon: Component { LockIcon { size: 21; color: sheet.theme.primary } }
            title: "请私下分享"
            body: "任何拿到邀请码的人，都能在有效期内加入并获得群密钥。不要发到公开页面。"
            highlighted: false
        }
        FilledButton {
            objectName: "invite-copy"
            Layout.fillWidth: true
            theme: sheet.theme
            iconName: "copy"
            text: "复制邀请码"
            onClicked: sheet.screen.copyInviteCode()
        }
        TextButton {
            objectName: "invite-revoke"
            Layout.fillWidth: true
            Material.foreground: sheet.theme.primary
            enabled: !sheet.screen.revoking
            text: "撤销这个邀请"
            onClicked: sheet.screen.revokeInvite(sheet.screen.inviteId)
        }
    }
}
