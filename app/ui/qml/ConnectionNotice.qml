import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Controls.Material

// The home list's note on a failed connection, with a way to retry. In its own file, loaded only
// while it shows: the home screen's first frame compiles neither it nor the button it uses.
Column {
    id: notice
    required property HomePage page
    spacing: 14
    InfoCard {
        objectName: "connection-notice"
        width: parent.width
        highlighted: true
        theme: notice.page.theme
        icon: Component { AppIcon { name: "info"; size: 21; tint: parent ? parent.iconColor : "transparent" } }
        title: "连接提示"
        body: notice.page.model.notice
    }
    TextButton {
        objectName: "reconnect"
        anchors.right: parent.right
        width: Math.ceil(implicitWidth)
        flat: true
        text: "重新连接"
        Material.foreground: notice.page.theme.primary
        onClicked: notice.page.model.retryConnection()
    }
}
