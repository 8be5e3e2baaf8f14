import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The home page's welcome face, for an installation not set up yet. In its own file, loaded
// only when this face shows: a configured start never compiles it nor the controls it uses.
Flickable {
    id: welcome
    objectName: "home-welcome"
    required property HomePage page
    FocusInView { list: welcome }
    contentHeight: Math.max(welcomeColumn.implicitHeight + 64, height + 1)
    boundsBehavior: Flickable.DragOverBounds
    ColumnLayout {
        id: welcomeColumn
        width: Math.min(parent.width - 48, 560)
        x: (parent.width - width) / 2
        y: 32
        spacing: 16
        BrandMark { theme: welcome.page.theme; size: 76 }
        Label {
            Layout.fillWidth: true
            text: "换个名字，\n自在开聊。"
            textFormat: Text.PlainText
            font.pixelSize: 44
            font.weight: welcome.page.theme.headlineLargeWeight
            font.letterSpacing: welcome.page.theme.headlineLargeSpacing
            lineHeight: 1.2
            color: welcome.page.theme.onSurface
        }
        Label {
            text: "露玛瑞 Lumaret"
            textFormat: Text.PlainText
            font.pixelSize: welcome.page.theme.titleLargeSize
            font.weight: welcome.page.theme.titleLargeWeight
            color: welcome.page.theme.primary
        }
        Label {
            Layout.fillWidth: true
            text: "不需要提供个人资料。\n一个临时ID，加入一个小群。"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            lineHeight: welcome.page.theme.bodyLineHeight
            color: welcome.page.theme.onSurfaceVariant
        }
        InfoCard {
            Layout.fillWidth: true
            theme: welcome.page.theme
            icon: Component { AppIcon { name: "people"; size: 21; tint: parent ? parent.iconColor : "transparent" } }
            title: "10～50 人的邀请制聊天空间"
            body: "消息统一居中显示，每条带有发送时的临时ID。重新联网并打开应用后，可以补收离线消息。"
        }
        InfoCard {
            objectName: "welcome-notice"
            Layout.fillWidth: true
            visible: welcome.page.model.noticeVisible
            highlighted: true
            theme: welcome.page.theme
            icon: Component { AppIcon { name: "info"; size: 21; tint: parent ? parent.iconColor : "transparent" } }
            title: "连接提示"
            body: welcome.page.model.notice
        }
        FilledButton {
            objectName: "welcome-setup"
            Layout.fillWidth: true
            theme: welcome.page.theme
            iconName: "arrow-right"
            text: "设置我的露玛瑞"
            onClicked: welcome.page.openSettings(true, "")
        }
        TextButton {
            objectName: "welcome-join"
            Layout.alignment: Qt.AlignHCenter
            flat: true
            text: "我已经有邀请码"
            Material.foreground: welcome.page.theme.primary
            onClicked: welcome.page.join()
        }
    }
}
