import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Replaces every page while participation is blocked. Nothing to go back to: it is not part of
// the navigator. Its model lives exactly as long as this page.
Page {
    id: gate
    objectName: "upgrade-gate"
    // The page's accessible name.
    title: "安全检查"
    property alias root: model.root
    property ThemeModel theme
    background: Rectangle { color: gate.theme.surface }

    UpgradeGateModel {
        id: model
    }

    header: AppBar {
        theme: gate.theme
        title: "安全检查"
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        FocusInView { list: scroll.contentItem }
        ScrollBarNames {
            view: scroll
            name: "安全检查"
        }

        ColumnLayout {
            width: Math.min(parent.width - 48, 520)
            x: (parent.width - width) / 2
            spacing: 14

            Item { Layout.preferredHeight: 12 }
            LockIcon {
                Layout.alignment: Qt.AlignHCenter
                size: 42
                color: gate.theme.primary
            }
            Label {
                objectName: "upgrade-headline"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: model.headline
                textFormat: Text.PlainText
                font.pixelSize: gate.theme.headlineMediumSize
                font.weight: gate.theme.headlineMediumWeight
                font.letterSpacing: gate.theme.headlineMediumSpacing
                color: gate.theme.onSurface
            }
            Label {
                objectName: "upgrade-message"
                Layout.fillWidth: true
                visible: model.messageVisible
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: model.message
                textFormat: Text.PlainText
                color: gate.theme.onSurface
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "安全检查通过前，不能发送文字、语音、表情或参与点对点聊天。查看本机历史不会恢复发送。"
                textFormat: Text.PlainText
                color: gate.theme.onSurfaceVariant
                lineHeight: gate.theme.bodyLineHeight
            }
            // The way to an update shows only when the service demands one; a service that cannot
            // be reached or verified is no reason to reinstall.
            Label {
                Layout.fillWidth: true
                visible: model.updateRequired
                wrapMode: Text.Wrap
                text: "原身份、群、聊天记录和待发消息会保留。请覆盖安装更新，不要卸载或清除应用数据。"
                textFormat: Text.PlainText
                color: gate.theme.onSurfaceVariant
                lineHeight: gate.theme.bodyLineHeight
            }
            FilledButton {
                objectName: "open-update-url"
                Layout.fillWidth: true
                visible: model.updateRequired
                theme: gate.theme
                text: model.openLabel
                enabled: !model.opening
                onClicked: model.openUpdate()
            }
            OutlinedButton {
                objectName: "copy-update-url"
                theme: gate.theme
                Layout.fillWidth: true
                visible: model.updateRequired
                text: "复制更新网址"
                enabled: !model.copying
                onClicked: model.copyUpdateUrl()
            }
            TextEdit {
                objectName: "update-url"
                Layout.fillWidth: true
                visible: model.updateRequired
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WrapAnywhere
                readOnly: true
                selectByMouse: true
                text: model.downloadUrl
                textFormat: TextEdit.PlainText
                color: gate.theme.primary
            }
            OutlinedButton {
                objectName: "retry-upgrade-check"
                theme: gate.theme
                Layout.fillWidth: true
                text: model.retryLabel
                enabled: !model.checking
                onClicked: model.retry()
                BusyIndicator {
                    visible: model.checking
                    running: visible
                    width: 20
                    height: 20
                    anchors.verticalCenter: parent.verticalCenter
                    x: 12
                }
            }
            OutlinedButton {
                objectName: "use-default-service"
                theme: gate.theme
                Layout.fillWidth: true
                visible: model.defaultServiceOffered
                text: "改用默认服务"
                enabled: !model.switching
                onClicked: model.useDefaultService()
            }
            TextButton {
                objectName: "view-local-history"
                Layout.fillWidth: true
                flat: true
                text: "只读查看本机历史"
                Material.foreground: gate.theme.primary
                onClicked: model.viewHistory()
            }
            Label {
                objectName: "upgrade-status"
                Layout.fillWidth: true
                visible: model.statusVisible
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 12
                text: model.status
                textFormat: Text.PlainText
                color: gate.theme.onSurfaceVariant
                // No live-region flag in this Qt: an alert is the closest role announced on change.
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Item { Layout.preferredHeight: 12 }
        }
    }
}
