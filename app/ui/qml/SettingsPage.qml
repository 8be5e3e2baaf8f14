import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Connection, appearance and rotation settings. Ends with `finished(true)` after a save that
// ended connected, `finished(false)` when the user leaves.
Page {
    id: page
    objectName: "settings-page"
    // The page's accessible name; the app bar shows the same title.
    title: settingsModel.title
    property AppRootModel root
    property ThemeModel theme
    property bool firstRun: false
    property string suggestedServer: ""
    property bool done: false
    readonly property SettingsPageModel model: settingsModel
    signal finished(bool saved)
    background: Item {}

    SettingsPageModel {
        id: settingsModel
        root: page.root
        firstRun: page.firstRun
        suggestedServer: page.suggestedServer
        onSavedConnected: page.close(true)
        onFieldsChanged: {
            if (serverField.text !== settingsModel.server)
                serverField.text = settingsModel.server;
            if (codeField.text !== settingsModel.code)
                codeField.text = settingsModel.code;
        }
    }

    function close(saved) {
        done = true;
        finished(saved);
        if (StackView.view)
            StackView.view.pop();
    }

    StackView.onRemoved: if (!done) { done = true; finished(false); }
    Component.onCompleted: settingsModel.open()

    header: AppBar {
        theme: page.theme
        title: settingsModel.title
        backVisible: true
        onBack: page.StackView.view.pop()
    }

    Flickable {
        id: flick
        objectName: "settings-list"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { Accessible.name: settingsModel.title }
        FocusInView { list: flick }

        ColumnLayout {
            id: column
            width: Math.min(parent.width - 48, 600)
            x: (parent.width - width) / 2
            y: 12
            spacing: 12

            ColumnLayout {
                objectName: "first-run-intro"
                visible: settingsModel.firstRun
                Layout.fillWidth: true
                spacing: 12
                BrandMark { theme: page.theme; size: 56 }
                Label {
                    Layout.fillWidth: true
                    text: "从一个邀请开始"
                    textFormat: Text.PlainText
                    font.pixelSize: page.theme.headlineLargeSize
                    font.weight: page.theme.headlineLargeWeight
                    font.letterSpacing: page.theme.headlineLargeSpacing
                    color: page.theme.onSurface
                }
                Label {
                    Layout.fillWidth: true
                    text: "不需要提供个人资料。临时ID已经生成；只有使用其他服务时，才需要填写它的连接资料。"
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    lineHeight: page.theme.bodyLineHeight
                    color: page.theme.onSurfaceVariant
                }
                Label {
                    objectName: "invite-settings-note"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: settingsModel.inviteNote
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    lineHeight: page.theme.bodyLineHeight
                    color: page.theme.onSurface
                }
            }

            SectionHeading { theme: page.theme; text: "外观" }
            Segments {
                objectName: "palette-segments"
                Layout.fillWidth: true
                theme: page.theme
                labels: ["米白", "纯黑"]
                icons: ["sun", "moon"]
                keys: ["palette-warm", "palette-black"]
                current: settingsModel.paletteIndex
                onChosen: index => settingsModel.selectPalette(index)
            }
            NoteText { theme: page.theme; text: "纯黑在部分 OLED 屏幕上可能减少耗电，实际效果取决于设备与亮度。" }

            SectionHeading { theme: page.theme; text: "临时ID自动更换" }
            NoteText { theme: page.theme; text: "默认每发 1 条消息更换。群和聊天记录会保留。" }
            Segments {
                objectName: "rotation-segments"
                Layout.fillWidth: true
                theme: page.theme
                labels: ["1 条", "10 条", "50 条"]
                keys: ["rotation-1", "rotation-10", "rotation-50"]
                current: settingsModel.rotationIndex
                onChosen: index => settingsModel.selectRotation(index)
            }
            NoteText { theme: page.theme; objectName: "current-alias"; text: settingsModel.currentAlias }
            NoteText { theme: page.theme; objectName: "used-line"; text: settingsModel.usedLine }
            NoteText { theme: page.theme; text: "设备身份不会重建，自动换ID不保证前后活动无法关联。" }

            SectionHeading { theme: page.theme; text: "连接设置" }
            AppField {
                id: serverField
                objectName: "server-field"
                Layout.fillWidth: true
                theme: page.theme
                label: "服务地址"
                help: "通常无需修改。切换服务时请使用对应的接入码。"
                hint: "https://chat.example.org"
                icon: "cloud"
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                onEdited: settingsModel.addressChanged(serverField.text)
                onAccepted: codeField.input.forceActiveFocus()
            }
            AppField {
                id: codeField
                objectName: "code-field"
                Layout.fillWidth: true
                theme: page.theme
                label: "服务接入码"
                help: settingsModel.codeHelpVisible ? "默认服务会自动连接，无需手动填写。" : ""
                hint: "自定义服务的接入码由管理员提供"
                icon: "key"
                echoMode: TextInput.Password
                inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                onEdited: settingsModel.code = codeField.text
            }
            FilledButton {
                objectName: "save-connect"
                Layout.fillWidth: true
                theme: page.theme
                iconName: "arrow-right"
                busy: settingsModel.saving
                text: settingsModel.saveLabel
                enabled: !settingsModel.saving
                onClicked: settingsModel.save()
            }
            TextButton {
                objectName: "use-default-service"
                Layout.alignment: Qt.AlignHCenter
                visible: settingsModel.defaultServiceOffered
                enabled: !settingsModel.saving
                flat: true
                text: "改用默认服务"
                Material.foreground: page.theme.primary
                onClicked: settingsModel.useDefaultService()
            }

            InfoCard {
                Layout.fillWidth: true
                theme: page.theme
                icon: Component { AppIcon { name: "swap"; size: 21; tint: parent ? parent.iconColor : "transparent" } }
                title: "临时显示身份"
                body: "临时ID按发消息条数自动更换，不需要填写真实姓名。群资格和聊天记录保留，服务和群成员仍可能关联前后活动。"
            }
            InfoCard {
                Layout.fillWidth: true
                theme: page.theme
                icon: Component { LockIcon { size: 21; color: parent ? parent.iconColor : "transparent" } }
                title: "密钥留在本机"
                body: "卸载 App 或清除数据会丢失身份与群密钥。此原型暂不提供多设备迁移，请勿用作唯一的聊天记录备份。"
            }
            InfoCard {
                objectName: "screen-privacy-card"
                Layout.fillWidth: true
                theme: page.theme
                icon: Component { AppIcon { name: "screen"; size: 21; tint: parent ? parent.iconColor : "transparent" } }
                title: "屏幕隐私"
                body: "离开窗口时会遮住聊天内容，连接仍保持。系统无法可靠阻止前台截图或其他应用录屏，请勿把此功能当作全面防截屏。"
            }

            ColumnLayout {
                objectName: "device-sections"
                visible: !settingsModel.firstRun
                Layout.fillWidth: true
                spacing: 12
                SectionHeading { theme: page.theme; text: "消息通知" }
                NoteText { theme: page.theme; objectName: "push-status"; text: settingsModel.pushStatus }
                SectionHeading { theme: page.theme; text: "设备身份" }
                TextEdit {
                    objectName: "device-id"
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    text: settingsModel.deviceId
                    textFormat: TextEdit.PlainText
                    font.family: "monospace"
                    font.pixelSize: 12
                    color: page.theme.onSurface
                }
                TextButton {
                    objectName: "copy-device-id"
                    flat: true
                    text: "复制公开身份标识"
                    icon.source: Qt.resolvedUrl("icons/copy.svg")
                    icon.width: 18
                    icon.height: 18
                    Material.foreground: page.theme.primary
                    onClicked: settingsModel.copyDeviceId()
                }
                InfoCard {
                    Layout.fillWidth: true
                    highlighted: true
                    theme: page.theme
                    icon: Component { AppIcon { name: "flask"; size: 21; tint: parent ? parent.iconColor : "transparent" } }
                    title: "原型安全边界"
                    body: "当前使用邀请分发的共享群密钥，尚未接入 MLS，不具备前向保密或踢人后的密钥轮换。新成员可解密保留的旧消息。撤销邀请仅阻止后续入群。"
                }
            }

            RowButton {
                objectName: "open-licenses"
                Layout.fillWidth: true
                implicitHeight: 64
                theme: page.theme
                radius: page.theme.cardRadius
                text: "表情资源与开源许可"
                // The row is read once, as a button with its line below as the description.
                Accessible.description: licenceNote.text
                contentItem: RowLayout {
                    spacing: 12
                    AppIcon { name: "smile"; size: 22; tint: page.theme.primary }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            text: "表情资源与开源许可"
                            textFormat: Text.PlainText
                            color: page.theme.onSurface
                            Accessible.ignored: true
                        }
                        Label {
                            id: licenceNote
                            Accessible.ignored: true
                            text: "Twemoji · 离线内置，无需下载或连接 CDN"
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            color: page.theme.onSurfaceVariant
                        }
                    }
                    AppIcon { name: "chevron-right"; size: 22; tint: page.theme.onSurfaceVariant }
                }
                onClicked: page.StackView.view.push(Qt.resolvedUrl("LicensePage.qml"), {theme: page.theme})
            }
        }
    }
}
