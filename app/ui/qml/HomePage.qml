import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Layouts

// First page of the navigator: waiting, welcome or main face, as the model decides.
Page {
    id: page
    objectName: "home-page"
    // The page's accessible name.
    title: "露玛瑞"
    property AppRootModel root
    property ThemeModel theme
    // Where the chat page comes from (tests put a stand-in here).
    property url chatPageUrl: Qt.resolvedUrl("ChatPage.qml")
    property bool leaving: false
    readonly property HomePageModel model: homeModel
    background: Item {}

    HomePageModel {
        id: homeModel
        root: page.root
        onPushChat: storageId => page.pushChat(storageId)
        onPopToHome: if (page.StackView.view) page.StackView.view.pop(page, StackView.Immediate)
    }

    function navigator() {
        return page.StackView.view;
    }

    function pushChat(storageId) {
        const item = navigator().push(page.chatPageUrl, {root: page.root, theme: page.theme});
        homeModel.chatPushed(item, storageId);
    }

    // The model decides from the navigator's pages which chat page the user closed.
    function stackPages() {
        const pages = [];
        for (let i = 0; i < navigator().depth; ++i)
            pages.push(navigator().get(i));
        return pages;
    }

    Connections {
        target: page.StackView.view
        function onDepthChanged() { homeModel.stackChanged(page.stackPages()); }
    }

    function openSettings(firstRun, suggestedServer) {
        return navigator().push(Qt.resolvedUrl("SettingsPage.qml"),
                                {root: page.root, theme: page.theme, firstRun: firstRun,
                                 suggestedServer: suggestedServer});
    }

    function join() {
        const joinPage = navigator().push(Qt.resolvedUrl("JoinPage.qml"), {root: page.root, theme: page.theme});
        joinPage.finished.connect(group => {
            if (!page.leaving && group !== undefined && group !== null)
                homeModel.open(group);
        });
    }

    function create() {
        if (createDialog.item === null) {
            createDialog.setSource(Qt.resolvedUrl("CreateGroupDialog.qml"), {theme: page.theme});
            createDialog.item.createRequested.connect(name => homeModel.create(name));
        }
        createDialog.item.open();
    }

    // Made from its file on first use: most starts never create a group, so the home screen's
    // first frame neither compiles nor builds the dialog and the controls only it uses.
    Loader {
        id: createDialog
    }

    Component.onDestruction: {
        leaving = true;
        homeModel.leave();
    }

    header: AppBar {
        visible: homeModel.face === HomePageModel.Main
        theme: page.theme
        title: "露玛瑞"
        leading: Component {
            BrandMark { theme: page.theme; size: 36 }
        }
        IconButton {
            objectName: "open-settings"
            theme: page.theme
            iconName: "settings"
            tip: "设置"
            onClicked: page.openSettings(false, "")
        }
    }

    Loader {
        anchors.fill: parent
        sourceComponent: homeModel.face === HomePageModel.Main ? mainFace
                       : homeModel.face === HomePageModel.Welcome ? welcomeFace : waitingFace
    }

    Component {
        id: waitingFace
        Item {
            objectName: "home-waiting"
            BusyIndicator {
                anchors.centerIn: parent
                visible: homeModel.waitingText.length === 0
                running: visible
            }
            Text {
                objectName: "home-start-notice"
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 480)
                visible: homeModel.waitingText.length > 0
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: homeModel.waitingText
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: page.theme.onSurface
            }
        }
    }

    Component {
        id: welcomeFace
        FileLoader {
            file: Qt.resolvedUrl("HomeWelcome.qml")
            properties: ({page: page})
        }
    }

    Component {
        id: mainFace
        Flickable {
            id: list
            objectName: "home-list"
            contentHeight: Math.max(mainColumn.implicitHeight + 32, height + 1)
            boundsBehavior: Flickable.DragOverBounds
            FocusInView { list: list }
            // Pulling down past the top and letting go runs one reconnect pass.
            onDragEnded: if (verticalOvershoot < -64) homeModel.refresh()

            Loader {
                active: homeModel.refreshing
                width: 36
                height: 36
                x: (list.width - width) / 2
                y: Math.max(8, -list.verticalOvershoot - 44)
                z: 2
                sourceComponent: BusyIndicator {
                    objectName: "refresh-indicator"
                    running: true
                }
            }

            // Plain items placed by hand (on whole pixels, as a layout places them) stand in for
            // nested layouts below: the first frame creates every one of them, twenty times over
            // for the tiles.
            Column {
                id: mainColumn
                width: Math.min(parent.width - 32, 720)
                x: (parent.width - width) / 2
                y: homeModel.refreshing ? 56 : 8
                spacing: 14

                // The parts below that are hidden most of the time are made only while shown, so
                // the first frame lays out no text it does not paint.
                Loader {
                    width: parent.width
                    height: item ? Math.ceil(item.implicitHeight) : 0
                    active: !homeModel.participationAllowed
                    visible: active
                    sourceComponent: FileLoader {
                        file: Qt.resolvedUrl("ReadOnlyNotice.qml")
                        properties: ({page: page})
                    }
                }

                Item {
                    width: parent.width
                    readonly property real linesHeight: identityName.implicitHeight + 2 + rotationLine.implicitHeight
                    height: Math.ceil(Math.max(linesHeight, chip.height))
                    Text {
                        id: identityName
                        objectName: "identity-name"
                        width: parent.width - chip.width - 12
                        y: Math.round((parent.height - parent.linesHeight) / 2)
                        text: homeModel.displayName
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: page.theme.headlineMediumSize
                        font.weight: page.theme.headlineMediumWeight
                        font.letterSpacing: page.theme.headlineMediumSpacing
                        color: page.theme.onSurface
                    }
                    Text {
                        id: rotationLine
                        objectName: "rotation-line"
                        y: identityName.y + identityName.implicitHeight + 2
                        text: homeModel.rotationLine
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        color: page.theme.onSurfaceVariant
                    }
                    Rectangle {
                        id: chip
                        objectName: "status-chip"
                        anchors.right: parent.right
                        y: Math.round((parent.height - height) / 2)
                        width: chipText.implicitWidth + 24
                        height: 30
                        radius: 15
                        color: homeModel.online ? page.theme.primaryContainer : page.theme.errorContainer
                        Text {
                            id: chipText
                            anchors.centerIn: parent
                            text: homeModel.statusText
                            textFormat: Text.PlainText
                            font.pixelSize: 13
                            color: homeModel.online ? page.theme.onPrimaryContainer : page.theme.onErrorContainer
                        }
                    }
                }

                Item {
                    width: parent.width
                    height: 48
                    FilledButton {
                        objectName: "join-group"
                        width: (parent.width - 12) / 2
                        height: parent.height
                        theme: page.theme
                        iconName: "join"
                        text: "邀请码入群"
                        enabled: homeModel.participationAllowed
                        onClicked: page.join()
                    }
                    OutlinedButton {
                        objectName: "create-group"
                        x: parent.width - width
                        width: (parent.width - 12) / 2
                        height: parent.height
                        theme: page.theme
                        iconName: "add"
                        text: "创建群聊"
                        enabled: homeModel.participationAllowed
                        onClicked: page.create()
                    }
                }

                Loader {
                    width: parent.width
                    height: item ? Math.ceil(item.implicitHeight) : 0
                    active: homeModel.noticeVisible
                    visible: active
                    sourceComponent: FileLoader {
                        file: Qt.resolvedUrl("ConnectionNotice.qml")
                        properties: ({page: page})
                    }
                }

                // 8 px more space above the heading than between the other parts.
                Item {
                    readonly property real rowHeight: Math.ceil(Math.max(heading.implicitHeight, groupCount.implicitHeight))
                    width: parent.width
                    height: 8 + rowHeight
                    Text {
                        id: heading
                        y: 8 + Math.round((parent.rowHeight - height) / 2)
                        width: parent.width - groupCount.implicitWidth - 5
                        text: "我的聊天空间"
                        textFormat: Text.PlainText
                        font.pixelSize: page.theme.titleLargeSize
                        font.weight: page.theme.titleLargeWeight
                        color: page.theme.onSurface
                    }
                    Text {
                        id: groupCount
                        objectName: "group-count"
                        anchors.right: parent.right
                        y: 8 + Math.round((parent.rowHeight - height) / 2)
                        text: homeModel.groupCount
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        color: page.theme.onSurfaceVariant
                    }
                }

                Loader {
                    width: parent.width
                    height: item ? Math.ceil(item.implicitHeight) : 0
                    active: homeModel.groupCount === 0
                    visible: active
                    sourceComponent: Rectangle {
                        objectName: "groups-empty"
                        implicitHeight: emptyColumn.implicitHeight + 40
                        radius: page.theme.cardRadius
                        color: page.theme.surfaceContainerLow
                        ColumnLayout {
                            id: emptyColumn
                            anchors.centerIn: parent
                            spacing: 6
                            AppIcon { Layout.alignment: Qt.AlignHCenter; name: "chat"; size: 28; tint: page.theme.primary }
                            Label {
                                Layout.alignment: Qt.AlignHCenter
                                text: "第一段对话，从邀请开始"
                                textFormat: Text.PlainText
                                font.bold: true
                                color: page.theme.onSurface
                            }
                            Label {
                                Layout.alignment: Qt.AlignHCenter
                                text: "加入朋友的群，或者创建一个新空间。"
                                textFormat: Text.PlainText
                                font.pixelSize: 13
                                color: page.theme.onSurfaceVariant
                            }
                        }
                    }
                }

                Repeater {
                    model: homeModel.groups
                    delegate: GroupTile {
                        id: tile
                        width: mainColumn.width
                        theme: page.theme
                        onClicked: homeModel.openTile(tile.index)
                    }
                }

                // Centred, 12 px more space above it than between the other parts.
                Item {
                    width: parent.width
                    height: 12 + Math.ceil(footer.implicitHeight)
                    Row {
                        id: footer
                        x: Math.round((parent.width - Math.ceil(implicitWidth)) / 2)
                        y: 12
                        spacing: 6
                        // Whole pixels, as a layout would place them.
                        LockIcon {
                            y: Math.round((parent.height - height) / 2)
                            size: 13
                            color: page.theme.onSurfaceVariant
                        }
                        Text {
                            y: Math.round((parent.height - height) / 2)
                            text: "聊天内容在本机加密后发送"
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            color: page.theme.onSurfaceVariant
                        }
                    }
                }
            }
        }
    }
}
