import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Paste an invitation code, see its preview, join. Ends with `finished(group)` after a join,
// or `finished(null)` when the user leaves.
Page {
    id: page
    objectName: "join-page"
    // The page's accessible name.
    title: "邀请码入群"
    property AppRootModel root
    property ThemeModel theme
    property bool done: false
    readonly property JoinPageModel model: joinModel
    signal finished(var group)
    background: Item {}

    JoinPageModel {
        id: joinModel
        root: page.root
        onAskOtherServer: (title, text) => {
            otherServer.title = title;
            otherServer.text = text;
            otherServer.open();
        }
        onOpenSettings: (firstRun, server) => {
            const settings = page.StackView.view.push(Qt.resolvedUrl("SettingsPage.qml"),
                {root: page.root, theme: page.theme, firstRun: firstRun, suggestedServer: server});
            settings.finished.connect(saved => joinModel.settingsClosed(saved));
        }
        onJoined: group => page.close(group)
        onCodeChanged: if (codeField.text !== joinModel.code) codeField.text = joinModel.code
    }

    function close(group) {
        done = true;
        finished(group);
        if (StackView.view)
            StackView.view.pop();
    }

    StackView.onRemoved: if (!done) { done = true; finished(null); }

    header: AppBar {
        theme: page.theme
        title: "邀请码入群"
        backVisible: true
        onBack: page.StackView.view.pop()
    }

    AppDialog {
        id: otherServer
        objectName: "other-server-dialog"
        property string text
        theme: page.theme
        width: Math.min(440, page.width - 32)
        contentHeight: otherServerText.implicitHeight
        Label {
            id: otherServerText
            objectName: "other-server-text"
            width: otherServer.availableWidth
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            lineHeight: page.theme.bodyLineHeight
            text: otherServer.text
            textFormat: Text.PlainText
        }
        footer: DialogButtonBox {
            background: Item {}
            TextButton {
                objectName: "other-server-cancel"
                text: "取消"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            TextButton {
                objectName: "other-server-settings"
                text: "查看连接设置"
                flat: true
                Material.foreground: page.theme.primary
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: joinModel.answerOtherServer(true)
        onRejected: joinModel.answerOtherServer(false)
    }

    Flickable {
        id: list
        objectName: "join-list"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        FocusInView { list: list }
        ColumnLayout {
            id: column
            width: Math.min(parent.width - 48, 560)
            x: (parent.width - width) / 2
            y: 16
            spacing: 14

            AppIcon { name: "chat"; size: 44; tint: page.theme.primary }
            Label {
                Layout.fillWidth: true
                text: "朋友已经在等你"
                textFormat: Text.PlainText
                font.pixelSize: page.theme.headlineMediumSize
                font.weight: page.theme.headlineMediumWeight
                font.letterSpacing: page.theme.headlineMediumSpacing
                color: page.theme.onSurface
            }
            Label {
                Layout.fillWidth: true
                text: "粘贴朋友发来的邀请码，无需添加前缀。以前的完整邀请链接也可以直接使用。"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                lineHeight: page.theme.bodyLineHeight
                color: page.theme.onSurfaceVariant
            }
            Label {
                text: "邀请码"
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: page.theme.onSurfaceVariant
            }
            // Two to four lines; a longer code scrolls inside the field.
            ScrollView {
                id: codeScroll
                objectName: "invite-code-scroll"
                Layout.fillWidth: true
                Layout.preferredHeight: codeField.topPadding + codeField.bottomPadding
                                        + Math.min(Math.max(codeField.lineCount, 2), 4) * codeMetrics.lineSpacing
                contentWidth: availableWidth
                background: Rectangle {
                    radius: page.theme.fieldRadius
                    color: page.theme.surfaceContainerLow
                    border.width: 1
                    border.color: codeField.activeFocus ? page.theme.primary : page.theme.outlineVariant
                }
                FontMetrics {
                    id: codeMetrics
                    font: codeField.font
                }
                TextArea {
                    id: codeField
                    objectName: "invite-code"
                    Accessible.name: "邀请码"
                    placeholderText: "粘贴邀请码，无需添加前缀"
                    placeholderTextColor: page.theme.onSurfaceVariant
                    wrapMode: TextEdit.WrapAnywhere
                    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    color: page.theme.onSurface
                    selectByMouse: true
                    topPadding: 14
                    bottomPadding: 14
                    leftPadding: 16
                    rightPadding: 16
                    background: null
                    onTextChanged: joinModel.code = text
                    // An invitation code never holds a tab: Tab and Control+Tab go on to the next
                    // control and Shift+Tab back, as from every other field, instead of typing one.
                    Keys.onPressed: event => {
                        if (event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab)
                            return
                        event.accepted = true
                        const forward = event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier)
                        const next = nextItemInFocusChain(forward)
                        if (next)
                            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                    }
                }
                ScrollBarNames {
                    view: codeScroll
                    name: "邀请码"
                }
            }
            TextButton {
                objectName: "paste-code"
                Layout.alignment: Qt.AlignRight
                flat: true
                text: "从剪贴板粘贴"
                icon.source: Qt.resolvedUrl("icons/paste.svg")
                icon.width: 18
                icon.height: 18
                Material.foreground: page.theme.primary
                onClicked: joinModel.paste()
            }
            ColumnLayout {
                objectName: "invite-preview"
                visible: joinModel.previewVisible
                spacing: 4
                Label {
                    objectName: "preview-name"
                    text: joinModel.previewName
                    textFormat: Text.PlainText
                    font.pixelSize: page.theme.titleLargeSize
                    font.weight: page.theme.titleLargeWeight
                    color: page.theme.onSurface
                }
                Label {
                    objectName: "preview-server"
                    text: joinModel.previewServer
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: page.theme.onSurfaceVariant
                }
            }
            FilledButton {
                objectName: "join-confirm"
                Layout.fillWidth: true
                theme: page.theme
                iconName: "join"
                text: joinModel.joinLabel
                enabled: !joinModel.busy
                onClicked: joinModel.join()
            }
            InfoCard {
                Layout.fillWidth: true
                theme: page.theme
                icon: Component { AppIcon { name: "key"; size: 21; tint: parent ? parent.iconColor : "transparent" } }
                title: "邀请码包含访问密钥"
                body: "只从信任的人那里获取邀请码，不要公开发布。你的群密钥会保存在本机安全存储中。"
            }
        }
    }
}
