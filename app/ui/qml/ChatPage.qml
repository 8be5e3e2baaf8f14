import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumaret.Ui

// The page of the open group: header, read-only banner, connection strip, status line, messages
// and the composer. Every rule lives in ChatScreenModel; this file places things and opens the
// sheets. The page never opens or closes a group itself.
Page {
    id: page
    objectName: "chat-page"
    // The page's accessible name.
    title: chat.groupName
    property AppRootModel root
    property ThemeModel theme
    readonly property ChatScreenModel screen: chat
    background: Rectangle { color: page.theme.surface }

    ChatScreenModel {
        id: chat
        root: page.root
        draft: composer.text
        onClearDraft: composer.clear()
        onScrollToEnd: animated => animated ? Qt.callLater(page.scrollToEnd) : page.jumpToEnd()
        onInviteReady: page.openSheet(inviteSheet)
    }

    // A message that arrives while the list is hidden (the privacy cover hides all content while
    // the window is inactive) is scrolled to once the list shows again.
    function scrollToEnd() {
        endFollow.follow()
        if (!messageList.visible) {
            endFollow.holdEnd(true)
            return
        }
        scrollAnimation.to = Math.max(messageList.originY,
                                      messageList.originY + messageList.contentHeight - messageList.height)
        scrollAnimation.restart()
    }

    // A list shown for the first time starts at its end before its first frame: its oldest rows
    // are never drawn on the way there.
    function jumpToEnd() {
        endFollow.follow()
        if (!messageList.visible) {
            endFollow.holdEnd(false)
            return
        }
        scrollAnimation.stop()
        // A list not laid out yet is put there when it gets its height, before its first frame;
        // building its rows now, at no height, would build them where they cannot be seen.
        if (messageList.height > 0)
            messageList.positionViewAtEnd()
    }

    // A list key pressed in the list or in the composer; false when it is none. Where the list
    // goes is ListEndFollow's rule; far jumps go by row, so only the rows in view are built.
    function moveList(event, fromComposer) {
        const list = messageList
        const move = endFollow.key(event.key, event.modifiers, fromComposer, list.contentY, list.height,
                                   list.originY - list.topMargin,
                                   list.originY + list.contentHeight + list.bottomMargin - list.height)
        if (!move.handled)
            return false
        applyListMove(move)
        return true
    }

    function applyListMove(move) {
        const list = messageList
        scrollAnimation.stop()
        // The focused message moves with the view, so the next arrow key starts from there.
        if (list.activeFocus && move.kind === "start")
            list.currentIndex = 0
        else if (list.activeFocus && move.kind === "end")
            list.currentIndex = list.count - 1
        if (move.kind === "start") {
            // Builds the first rows, then shows the top margin too: the view alone stops at the
            // first row once the rows have their heights, and short of it before.
            list.positionViewAtBeginning()
            list.contentY = list.originY - list.topMargin
        } else if (move.kind === "end")
            list.positionViewAtEnd()
        else if (move.kind === "row")
            list.positionViewAtIndex(move.row, ListView.Beginning)
        else
            list.contentY = move.y
        if (list.activeFocus && (move.kind === "row" || move.kind === "y"))
            list.focusRowInView()
    }

    // The reaction picker belongs to the page and answers for a message ID, so an arriving message,
    // the auto-scroll or a rebuilt row leave it open; it closes when its message leaves the list.
    property ReactionPicker reactionSheet: null
    // The keyboard goes back to the message list when the picker was opened from there.
    property bool reactionFromKeyboard: false
    ReactionTarget {
        id: reactionTarget
        messages: chat.messages
        onGone: if (page.reactionSheet) page.reactionSheet.close()
    }

    function openReactions(messageId) {
        if (reactionSheet || !chat.canSend || !reactionTarget.open(messageId))
            return
        reactionFromKeyboard = messageList.activeFocus
        reactionSheet = openSheet(reactionPicker, { selectedEmoji: reactionTarget.mineEmoji(),
                                                    openedByKeyboard: reactionFromKeyboard })
    }

    function openSheet(component, properties) {
        const sheet = component.createObject(page, properties || {})
        sheet.open()
        return sheet
    }

    function send() {
        chat.send(composer.text)
    }

    function recordVoice() {
        if (!chat.beginVoice())
            return
        composer.focus = false
        const sheet = openSheet(voiceSheet)
        // The page may be gone by the time the sheet has closed.
        sheet.closed.connect(() => {
            if (chat)
                chat.endVoice()
        })
    }

    function diagnostics() {
        openSheet(diagnosticsSheet)
    }

    function manageInvites() {
        const stored = chat.invitations()
        if (!stored.ok)
            return
        openSheet(inviteManager, { rows: stored.rows })
    }

    function updateGroupKey() {
        openSheet(rekeyDialog)
    }

    function choose(value) {
        if (value === "network")
            diagnostics()
        else if (value === "rekey")
            updateGroupKey()
        else if (value === "grant")
            chat.grantPendingKeys()
        else
            manageInvites()
    }

    BusyIndicator {
        objectName: "chat-progress"
        anchors.centerIn: parent
        visible: !chat.hasGroup
        running: visible
    }

    ColumnLayout {
        anchors.fill: parent
        visible: chat.hasGroup
        spacing: 0

        // Header.
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Layout.leftMargin: backButton.visible ? 4 : 16
            // Without it a desktop user could never leave the chat for the home page.
            IconButton {
                id: backButton
                objectName: "chat-back"
                visible: page.StackView.view !== null && page.StackView.index > 0
                theme: page.theme
                iconName: "back"
                Accessible.name: "返回"
                onClicked: page.StackView.view.pop()
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "chat-title"
                    Layout.fillWidth: true
                    text: chat.groupName
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 18
                    font.bold: true
                    color: page.theme.onSurface
                }
                Label {
                    objectName: "chat-members"
                    text: chat.memberLine
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: page.theme.onSurfaceVariant
                }
            }
            IconButton {
                objectName: "chat-invite"
                visible: chat.inviteButton
                enabled: chat.inviteEnabled
                theme: page.theme
                iconName: "person-add"
                tip: "邀请朋友"
                onClicked: chat.createInvite()
            }
            IconButton {
                id: menuButton
                objectName: "chat-menu"
                theme: page.theme
                iconName: "more"
                Accessible.name: "更多"
                onClicked: {
                    // The entries follow the rights at the moment the menu opens; one that does
                    // not apply is not in the menu at all, so no key can reach it.
                    while (menu.count > 0)
                        menu.takeItem(0).destroy()
                    for (const entry of chat.menuEntries())
                        menu.addItem(menuEntry.createObject(menu, {value: entry.value, text: entry.text}))
                    menu.popup(menuButton, 0, menuButton.height)
                }
            }
            Menu {
                id: menu
                objectName: "chat-menu-popup"
                // Raised on the high container colour like the sheets, drawn without the style's
                // shadow effect (which not every renderer draws, taking the body with it).
                background: Rectangle {
                    implicitWidth: 220
                    radius: 12
                    color: page.theme.surfaceContainerHigh
                    border.width: 1
                    border.color: page.theme.outlineVariant
                }
            }
            Component {
                id: menuEntry
                MenuItem {
                    property string value
                    objectName: "chat-menu-" + value
                    // Made after the menu took the palette: the text colour is given, not inherited.
                    Material.foreground: page.theme.onSurface
                    // A click triggers the entry; the press action a screen reader takes did not.
                    Accessible.onPressAction: clicked()
                    onTriggered: page.choose(value)
                }
            }
        }

        // Read-only banner.
        Rectangle {
            objectName: "chat-banner"
            visible: chat.banner !== ""
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            implicitHeight: bannerColumn.implicitHeight + 20
            radius: 12
            color: page.theme.surfaceContainerHigh
            ColumnLayout {
                id: bannerColumn
                anchors.fill: parent
                anchors.margins: 10
                Label {
                    objectName: "chat-banner-text"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: chat.banner
                    textFormat: Text.PlainText
                    color: page.theme.onSurface
                }
                TextButton {
                    objectName: "chat-banner-rekey"
                    visible: chat.rekeyButton
                    text: "更新原群密钥"
                    onClicked: page.updateGroupKey()
                }
            }
        }

        // Connection strip.
        RowButton {
            objectName: "chat-strip"
            Layout.fillWidth: true
            theme: page.theme
            text: chat.strip
            fill: page.theme.surfaceContainer
            pressedFill: page.theme.surfaceContainerHigh
            onClicked: page.diagnostics()
            contentItem: RowLayout {
                spacing: 8
                AppIcon {
                    name: chat.stripConnected ? "sensor" : "cloud"
                    size: 18
                    tint: page.theme.primary
                }
                Label {
                    objectName: "chat-strip-text"
                    // The strip itself is named by this text.
                    Accessible.ignored: true
                    Layout.fillWidth: true
                    text: chat.strip
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: page.theme.primary
                    elide: Text.ElideRight
                }
                AppIcon {
                    name: "chevron-right"
                    size: 18
                    tint: page.theme.primary
                }
            }
        }

        // Status line.
        Rectangle {
            objectName: "chat-status"
            visible: chat.noticeShown
            Layout.fillWidth: true
            implicitHeight: statusRow.implicitHeight + 8
            color: page.theme.errorContainer
            RowLayout {
                id: statusRow
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 4
                Label {
                    objectName: "chat-status-text"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: chat.notice
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: page.theme.onErrorContainer
                }
                IconButton {
                    objectName: "chat-status-close"
                    theme: page.theme
                    iconName: "close"
                    iconSize: 16
                    tint: page.theme.onErrorContainer
                    implicitWidth: 32
                    implicitHeight: 32
                    Accessible.name: "关闭"
                    onClicked: chat.clearError()
                }
            }
        }

        // Messages.
        ListView {
            id: messageList
            objectName: "chat-messages"
            visible: chat.messageArea === "list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            topMargin: 12
            model: chat.messages
            reuseItems: false
            // Reached by Tab; the arrow keys move between messages, the focused one takes the keys
            // that open its reaction picker. Entering starts at the newest message in view.
            activeFocusOnTab: true
            keyNavigationEnabled: true
            currentIndex: -1
            onActiveFocusChanged: if (activeFocus) focusRowInView()
            function focusRowInView() {
                const item = currentItem
                if (!item || item.y + item.height <= contentY || item.y >= contentY + height) {
                    const last = indexAt(width / 2, contentY + height - 1)
                    currentIndex = last >= 0 ? last : count - 1
                }
            }
            Keys.onPressed: event => {
                if (page.moveList(event, false))
                    event.accepted = true
            }
            Component.onCompleted: if (endFollow.following) positionViewAtEnd()
            onVisibleChanged: {
                if (!visible)
                    return
                const held = endFollow.takeHeldEnd()
                if (held === "jump")
                    page.jumpToEnd()
                else if (held === "glide")
                    Qt.callLater(page.scrollToEnd)
            }
            // Rows near the end settle to their real heights after the list went there: it stays
            // on the newest message until the user moves it.
            ListEndFollow {
                id: endFollow
            }
            function keepAtEnd() {
                if (!visible)
                    return
                const move = endFollow.endAfterResize(scrollAnimation.running)
                if (move === "jump") {
                    positionViewAtEnd()
                } else if (move === "glide") {
                    const end = Math.max(originY, originY + contentHeight - height)
                    if (scrollAnimation.to !== end) {
                        scrollAnimation.to = end
                        scrollAnimation.restart()
                    }
                }
            }
            // A glide is turned to the new end at once, before the frame it would head elsewhere in.
            onContentHeightChanged: {
                if (scrollAnimation.running)
                    keepAtEnd()
                Qt.callLater(keepAtEnd)
            }
            // A list that has just been laid out is at its end before its first frame is drawn.
            onHeightChanged: {
                keepAtEnd()
                Qt.callLater(keepAtEnd)
            }
            onMovementStarted: endFollow.userMoved()
            onMovementEnded: endFollow.userStopped(atYEnd)
            // The bar is set in every frame once the list has laid its rows out for it and before
            // it is drawn: a move, a row that settles to its height or arrives, a resize all end in
            // a layout, and a bar set any earlier (as the list is put at its end, before the rows
            // there are placed) would show the rows of a moment that is gone.
            Connections {
                target: messageList.Window.window
                function onAfterAnimating() {
                    messageList.fillView()
                    messageList.updateBar()
                }
            }
            // Rows that settle to their real heights after the list placed them can open a stretch
            // of the view with no row in it: the list builds rows only as it moves or its model
            // changes, not when the rows it holds shrink, so that stretch would stay blank until
            // the user scrolled. A move there and back builds them before the frame is drawn. It is
            // made once for a gap: a row still being made arrives with a layout of its own, and a
            // move made again in each frame would keep frames coming meanwhile.
            property string filledAt: ""
            function fillView() {
                if (!visible || count === 0)
                    return
                const top = Math.max(contentY + 1, originY)
                const bottom = Math.min(contentY + height - 1, originY + contentHeight - 1)
                if (!endFollow.rowsMissing(indexAt(width / 2, top), indexAt(width / 2, bottom), atYBeginning, atYEnd)) {
                    filledAt = ""
                    return
                }
                const state = [contentY, contentHeight, height, count].join(" ")
                if (state === filledAt)
                    return
                filledAt = state
                const y = contentY
                contentY = y + (atYEnd ? -1 : 1)
                contentY = y
            }

            // The bar stands for rows: dragging it jumps by row, and its handle stays under the
            // pointer while the estimated heights of rows not yet built change.
            function rowShare(y, fallback) {
                const row = indexAt(width / 2, y)
                const item = row >= 0 ? itemAtIndex(row) : null
                return item ? row + Math.max(0, Math.min(1, (y - item.y) / Math.max(1, item.height))) : fallback
            }
            function updateBar() {
                if (listBar.pressed || count === 0 || !visible)
                    return
                // Just inside the view's edges: the rows there are built.
                const shown = endFollow.bar(rowShare(contentY + 1, 0), rowShare(contentY + height - 1, count), count,
                                            atYBeginning, atYEnd)
                listBar.size = shown.size
                listBar.position = shown.position
            }
            ScrollBar {
                id: listBar
                objectName: "chat-scroll-bar"
                parent: messageList
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                anchors.right: parent.right
                orientation: Qt.Vertical
                policy: size < 1 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                minimumSize: 0.04
                onPositionChanged: {
                    if (pressed)
                        page.applyListMove(endFollow.barDragged(position, size, messageList.count))
                }
                onPressedChanged: if (!pressed) messageList.updateBar()
            }
            delegate: MessageBubble {
                width: messageList.width
                windowWidth: page.width
                screen: chat
                theme: page.theme
                messageId: model.messageId
                text: model.text
                sender: model.sender
                time: model.time
                deliveryState: model.deliveryState
                stateLabel: model.stateLabel
                hasVoice: model.hasVoice
                voiceDurationMs: model.voiceDurationMs
                reactions: model.reactions
                mineEmoji: model.mineEmoji
                canReact: chat.canSend
                onReactionRequested: page.openReactions(messageId)
            }
            NumberAnimation {
                id: scrollAnimation
                objectName: "chat-scroll-animation"
                target: messageList
                property: "contentY"
                duration: 220
                easing.type: Easing.OutQuad
                // Rows below were estimated until built; land exactly on the end.
                onFinished: messageList.positionViewAtEnd()
            }
        }
        // The first synchronisation of a group without local messages is still running.
        Item {
            objectName: "chat-loading"
            visible: chat.messageArea === "loading"
            Layout.fillWidth: true
            Layout.fillHeight: true
            ColumnLayout {
                anchors.centerIn: parent
                spacing: 8
                BusyIndicator {
                    Layout.alignment: Qt.AlignHCenter
                    running: parent.visible
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "正在加载消息…"
                    textFormat: Text.PlainText
                    color: page.theme.onSurfaceVariant
                }
            }
        }
        ScrollView {
            objectName: "chat-empty"
            visible: chat.messageArea === "empty"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ColumnLayout {
                width: parent.width
                spacing: 8
                Item { Layout.preferredHeight: 48 }
                AppIcon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "wave"
                    size: 44
                    tint: page.theme.primary
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "来打个招呼吧"
                    textFormat: Text.PlainText
                    font.pixelSize: 18
                    font.bold: true
                    color: page.theme.onSurface
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "这里的消息会在发送前加密。"
                    textFormat: Text.PlainText
                    color: page.theme.onSurfaceVariant
                }
            }
        }

        // Composer.
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: page.theme.outlineVariant
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Layout.topMargin: 6
            spacing: 6

            // The line cross-fades when the temporary ID changes.
            Item {
                id: aliasLine
                Layout.fillWidth: true
                implicitHeight: aliasNew.implicitHeight
                Connections {
                    target: chat
                    function onTemporaryIdReplaced(oldLine) {
                        aliasOld.text = oldLine
                        aliasFade.restart()
                    }
                }
                Label {
                    id: aliasOld
                    textFormat: Text.PlainText
                    width: parent.width
                    opacity: 0
                    font.pixelSize: 11
                    color: page.theme.onSurfaceVariant
                    elide: Text.ElideRight
                }
                Label {
                    id: aliasNew
                    objectName: "chat-temporary-id"
                    width: parent.width
                    text: chat.temporaryIdLine
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: page.theme.onSurfaceVariant
                    elide: Text.ElideRight
                }
                ParallelAnimation {
                    id: aliasFade
                    NumberAnimation { target: aliasOld; property: "opacity"; from: 1; to: 0; duration: 180 }
                    NumberAnimation { target: aliasNew; property: "opacity"; from: 0; to: 1; duration: 180 }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                IconButton {
                    objectName: "chat-microphone"
                    Layout.alignment: Qt.AlignBottom
                    enabled: chat.microphoneEnabled
                    theme: page.theme
                    iconName: "microphone"
                    tip: "变声语音"
                    onClicked: page.recordVoice()
                }
                ScrollView {
                    id: composerScroll
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignBottom
                    // One to five visible lines; beyond that the field scrolls. A line is as tall
                    // as the text laid out makes it: Chinese glyphs come from a fallback font whose
                    // lines stand taller than the interface font's spacing, which cut the first line.
                    readonly property real lineHeight: composer.lineCount > 0
                                                       ? Math.max(fontMetrics.lineSpacing,
                                                                  composer.contentHeight / composer.lineCount)
                                                       : fontMetrics.lineSpacing
                    Layout.preferredHeight: Math.min(composer.implicitHeight,
                                                     Math.ceil(composer.topPadding + composer.bottomPadding
                                                               + 5 * lineHeight))
                    TextArea {
                        id: composer
                        objectName: "chat-composer"
                        Accessible.name: "消息"
                        enabled: chat.canSend
                        placeholderText: "说点什么…"
                        color: page.theme.onSurface
                        placeholderTextColor: page.theme.onSurfaceVariant
                        wrapMode: TextEdit.Wrap
                        inputMethodHints: Qt.ImhMultiLine
                        FontMetrics {
                            id: fontMetrics
                            font: composer.font
                        }
                        // The toolkit's field has no length limit of its own; an edit past it
                        // keeps the draft and cuts only what was inserted.
                        LengthLimit {
                            target: composer
                            maximum: chat.composerMaxLength
                        }
                        function handleKey(event, keyDown) {
                            const answer = chat.composerKey(event.key, event.modifiers, keyDown, event.isAutoRepeat,
                                                              preeditText.length > 0, text, selectionStart,
                                                              selectionEnd)
                            event.accepted = answer.handled
                            if (answer.action === "focusNext" || answer.action === "focusPrevious") {
                                const forward = answer.action === "focusNext"
                                const next = nextItemInFocusChain(forward)
                                if (next)
                                    next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                            } else if (answer.action === "scrollList") {
                                page.moveList(event, true)
                            } else if (answer.action === "send") {
                                page.send()
                            } else if (answer.action === "lineBreak" && answer.edited) {
                                text = answer.text
                                cursorPosition = answer.cursor
                            }
                        }
                        Keys.onPressed: event => handleKey(event, true)
                        Keys.onReleased: event => handleKey(event, false)
                    }
                }
                RoundButton {
                    objectName: "chat-send"
                    Layout.alignment: Qt.AlignBottom
                    implicitWidth: 48
                    implicitHeight: 48
                    highlighted: true
                    enabled: chat.canSend && !chat.sending
                    // Drawn from the theme: the toolkit's own colours leave a white disc with a
                    // white arrow on the black palette.
                    contentItem: Item {
                        AppIcon {
                            anchors.centerIn: parent
                            visible: !chat.sending
                            name: "send"
                            size: 20
                            tint: page.theme.onPrimary
                        }
                    }
                    background: Rectangle {
                        radius: width / 2
                        color: page.theme.primary
                        opacity: parent.enabled ? 1 : 0.38
                    }
                    ToolTip.text: "发送"
                    ToolTip.visible: hovered
                    Accessible.name: "发送"
                    // Qt's buttons offer a screen reader the press action but do nothing when it
                    // is taken.
                    Accessible.onPressAction: clicked()
                    BusyIndicator {
                        anchors.centerIn: parent
                        width: 20
                        height: 20
                        visible: chat.sending
                        running: visible
                    }
                    onClicked: page.send()
                }
            }
            Label {
                text: "Enter 发送 · Shift+Enter 换行"
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: page.theme.onSurfaceVariant
            }
        }
    }

    Component {
        id: voiceSheet
        ChatSheet {
            id: sheet
            objectName: "voice-sheet"
            title: "变声语音"
            theme: page.theme
            closePolicy: composerView.voiceModel.cancelEnabled ? (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
                                                               : Popup.NoAutoClose
            ScrollView {
                width: sheet.availableWidth
                implicitHeight: Math.min(composerView.implicitHeight, page.height - 80)
                contentWidth: availableWidth
                VoiceComposer {
                    id: composerView
                    width: sheet.availableWidth
                    screen: chat
                    theme: page.theme
                    onCloseRequested: sheet.close()
                }
            }
        }
    }

    Component {
        id: reactionPicker
        ReactionPicker {
            theme: page.theme
            onChosen: emoji => {
                // The rights may have changed while the sheet was open.
                if (chat.canSend && reactionTarget.messageId !== "")
                    chat.react(reactionTarget.messageId, emoji)
            }
            onClosed: {
                reactionTarget.clear()
                page.reactionSheet = null
                if (page.reactionFromKeyboard && messageList.visible)
                    messageList.forceActiveFocus(Qt.OtherFocusReason)
            }
        }
    }

    Component {
        id: inviteSheet
        InviteSheet {
            theme: page.theme
            screen: chat
        }
    }

    Component {
        id: inviteManager
        InviteManagerSheet {
            theme: page.theme
            screen: chat
        }
    }

    Component {
        id: diagnosticsSheet
        DiagnosticsSheet {
            theme: page.theme
            report: chat.connectionReport
            onRetry: chat.retryConnection()
        }
    }

    Component {
        id: rekeyDialog
        AppDialog {
            objectName: "chat-rekey-dialog"
            parent: Overlay.overlay
            theme: page.theme
            width: Math.min(parent.width - 48, 420)
            title: "更新原群密钥"
            onClosed: destroy()
            onAccepted: chat.rekey()
            contentItem: Label {
                wrapMode: Text.Wrap
                text: "保留本群、成员和历史，生成全新的群密钥。只有已升级并登记加密公钥的成员会获得新密钥；其他成员升级后由群主补发。旧邀请码失效，旧待发消息不会自动重发。"
                textFormat: Text.PlainText
            }
            footer: DialogButtonBox {
                // The dialog's own padding: the box's narrow default puts the filled button on
                // the rounded corner, which cuts it.
                padding: 24
                topPadding: 8
                bottomPadding: 24
                background: Item {}
                TextButton {
                    objectName: "chat-rekey-cancel"
                    text: "取消"
                    DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                }
                FilledButton {
                    objectName: "chat-rekey-confirm"
                    theme: page.theme
                    text: "更新群密钥"
                    DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                }
            }
        }
    }

    // The message list's scroll bar, named for a screen reader by what it scrolls.
    AccessiblePopupName {
        target: listBar
        name: "消息"
    }
}
