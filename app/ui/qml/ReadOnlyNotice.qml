import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Controls.Material

// The home list's note that this installation may only read its history. In its own file,
// loaded only while it shows: the home screen's first frame compiles neither it nor the button
// it uses.
Column {
    id: notice
    required property HomePage page
    spacing: 14
    InfoCard {
        objectName: "read-only-card"
        width: parent.width
        theme: notice.page.theme
        icon: Component { LockIcon { size: 21; color: parent ? parent.iconColor : "transparent" } }
        title: "本机历史 · 只读"
        body: "当前无法参与群聊。已有记录保留，发送、录音、表情和邀请已停用。"
    }
    TextButton {
        objectName: "show-participation-gate"
        width: Math.ceil(implicitWidth)
        flat: true
        text: "返回更新与验证页面"
        Material.foreground: notice.page.theme.primary
        onClicked: notice.page.model.showParticipationGate()
    }
}
