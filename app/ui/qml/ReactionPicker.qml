import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumaret.Ui

// The sheet for choosing one reaction: the quick six, and on demand the whole catalogue with
// search and categories. Answers through `chosen`; closing it otherwise answers nothing.
ChatSheet {
    id: sheet

    // One end of a horizontal list that runs past its edge: the sheet's colour fading in over the
    // chips, and an arrow that scrolls the list by most of its width towards that end.
    component EdgeFade: AbstractButton {
        id: fade
        property ListView list
        property bool forward: true
        readonly property color shade: sheet.theme.surfaceContainerHigh
        readonly property color clear: Qt.rgba(shade.r, shade.g, shade.b, 0)
        z: 2
        width: 48
        height: list.height
        focusPolicy: Qt.NoFocus
        Accessible.name: forward ? "后面的分类" : "前面的分类"
        // Qt's buttons offer a screen reader the press action but do nothing when it is taken.
        Accessible.onPressAction: clicked()
        onClicked: {
            const step = list.width * 0.7
            list.contentX = forward ? Math.min(list.contentX + step, list.originX + list.contentWidth - list.width)
                                    : Math.max(list.contentX - step, list.originX)
        }
        background: Rectangle {
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: fade.forward ? fade.clear : fade.shade }
                GradientStop { position: 0.6; color: fade.shade }
                GradientStop { position: 1; color: fade.forward ? fade.shade : fade.clear }
            }
        }
        contentItem: Item {
            AppIcon {
                anchors.verticalCenter: parent.verticalCenter
                x: fade.forward ? parent.width - width : 0
                name: fade.forward ? "chevron-right" : "chevron-left"
                size: 20
                tint: sheet.theme.onSurfaceVariant
            }
        }
    }
    objectName: "reaction-picker-sheet"
    title: "回应这条消息"
    property alias selectedEmoji: picker.selectedEmoji
    signal chosen(string emoji)

    maxWidth: 560
    padding: 12
    readonly property real keyboardInset: Qt.inputMethod.visible ? Qt.inputMethod.keyboardRectangle.height : 0

    ReactionPickerModel {
        id: picker
    }

    function select(emoji) {
        sheet.chosen(emoji)
        sheet.close()
    }

    // Usable from the keyboard: the focus starts on the first quick reaction, shown with a ring
    // when the keyboard opened the picker.
    property bool openedByKeyboard: false
    onOpened: {
        for (let i = 0; i < quickRow.children.length; ++i) {
            const child = quickRow.children[i]
            if (child.emoji !== undefined) {
                child.forceActiveFocus(sheet.openedByKeyboard ? Qt.TabFocusReason : Qt.PopupFocusReason)
                return
            }
        }
    }

    component EmojiButton: AbstractButton {
        id: button
        property string emoji
        property bool quick
        readonly property bool selected: emoji === picker.selectedEmoji
        objectName: (quick ? "reaction-pick-" : "reaction-grid-") + emoji
        implicitWidth: 48
        implicitHeight: 48
        Accessible.role: Accessible.Button
        Accessible.name: EmojiGlyphModel.pickLabel(emoji, selected)
        Accessible.selected: selected
        // The press action a screen reader takes is the click.
        Accessible.onPressAction: clicked()
        Keys.onReturnPressed: sheet.select(emoji)
        Keys.onEnterPressed: sheet.select(emoji)
        // Along the quick row the arrow keys move; in the grid the grid moves its current cell.
        Keys.onLeftPressed: event => {
            event.accepted = quick
            if (quick)
                nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
        }
        Keys.onRightPressed: event => {
            event.accepted = quick
            if (quick)
                nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
        }
        background: Rectangle {
            radius: 14
            color: button.selected ? sheet.theme.primaryContainer : "transparent"
            border.width: button.visualFocus ? 2 : 0
            border.color: sheet.theme.primary
        }
        contentItem: Item {
            EmojiGlyph {
                anchors.centerIn: parent
                emoji: button.emoji
                size: button.quick ? 30 : 29
                Accessible.ignored: true
            }
        }
        onClicked: sheet.select(emoji)
    }

    Item {
        id: box
        objectName: "reaction-picker"
        Accessible.role: Accessible.Dialog
        Accessible.name: "回应这条消息"
        width: sheet.availableWidth
        height: picker.height(sheet.parent ? sheet.parent.height : 800, sheet.keyboardInset, 0, picker.expanded)
        Behavior on height { NumberAnimation { duration: 210; easing.type: Easing.OutCubic } }
        clip: true

        ColumnLayout {
            anchors.fill: parent
            spacing: 8

            RowLayout {
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    text: "回应这条消息"
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.bold: true
                    color: sheet.theme.onSurface
                }
                IconButton {
                    objectName: "reaction-close"
                    theme: sheet.theme
                    iconName: "close"
                    tip: "关闭表情列表"
                    onClicked: sheet.close()
                }
            }

            RowLayout {
                id: quickRow
                Layout.fillWidth: true
                Layout.preferredHeight: 48
                visible: !picker.expanded || sheet.keyboardInset === 0
                spacing: 0
                Repeater {
                    model: picker.quickReactions
                    EmojiButton {
                        required property string modelData
                        Layout.fillWidth: true
                        emoji: modelData
                        quick: true
                    }
                }
            }

            OutlinedButton {
                objectName: "reaction-more"
                visible: !picker.expanded
                Layout.alignment: Qt.AlignHCenter
                theme: sheet.theme
                iconName: "grid"
                text: "更多表情"
                onClicked: {
                    picker.expand()
                    search.forceActiveFocus(Qt.TabFocusReason)
                }
            }
            Label {
                visible: !picker.expanded
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "每人一个回应，再选相同表情可取消。"
                textFormat: Text.PlainText
                color: sheet.theme.onSurfaceVariant
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }

            TextField {
                id: search
                objectName: "reaction-search"
                Accessible.name: "搜索表情"
                visible: picker.expanded
                Layout.fillWidth: true
                placeholderText: "搜索表情，中英文都可以"
                leftPadding: 32
                rightPadding: clear.visible ? 36 : 12
                inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                onTextChanged: picker.search(text)
                Keys.onDownPressed: grid.forceActiveFocus(Qt.TabFocusReason)
                AppIcon {
                    anchors.left: parent.left
                    anchors.leftMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    name: "search"
                    size: 18
                    tint: sheet.theme.onSurfaceVariant
                }
                IconButton {
                    id: clear
                    objectName: "reaction-search-clear"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    visible: picker.query !== ""
                    theme: sheet.theme
                    iconName: "close"
                    iconSize: 18
                    tint: sheet.theme.onSurfaceVariant
                    tip: "清空搜索"
                    onClicked: {
                        search.clear()
                        picker.search("")
                    }
                }
            }

            ListView {
                id: categories
                objectName: "reaction-categories"
                visible: picker.expanded
                Layout.fillWidth: true
                Layout.preferredHeight: 40
                orientation: ListView.Horizontal
                spacing: 6
                clip: true
                model: {
                    // "" stands for "全部", ahead of the nine categories.
                    const chips = [""]
                    for (let i = 0; i < picker.categories.length; ++i)
                        chips.push(picker.categories[i])
                    return chips
                }
                // Choice chips: the chosen one filled in the primary container colour.
                delegate: AbstractButton {
                    id: chip
                    required property string modelData
                    readonly property bool selected: modelData === picker.category
                    objectName: modelData === "" ? "reaction-category-all" : "reaction-category-" + modelData
                    text: modelData === "" ? "全部" : modelData
                    y: 2
                    height: 36
                    leftPadding: 14
                    rightPadding: 14
                    checkable: true
                    checked: selected
                    Accessible.role: Accessible.RadioButton
                    Accessible.name: text
                    Accessible.selected: selected
                    // Qt would only flip `checked` for either action, choosing nothing.
                    Accessible.onPressAction: clicked()
                    Accessible.onToggleAction: clicked()
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    background: Rectangle {
                        radius: 10
                        color: chip.selected ? sheet.theme.primaryContainer : "transparent"
                        border.width: chip.visualFocus ? 2 : 1
                        border.color: chip.visualFocus ? sheet.theme.primary
                                                       : chip.selected ? sheet.theme.primaryContainer
                                                                       : sheet.theme.outlineVariant
                    }
                    contentItem: Label {
                        // The chip carries the name and the choice.
                        Accessible.ignored: true
                        text: chip.text
                        textFormat: Text.PlainText
                        verticalAlignment: Text.AlignVCenter
                        font.weight: chip.selected ? Font.DemiBold : Font.Normal
                        color: chip.selected ? sheet.theme.onPrimaryContainer : sheet.theme.onSurfaceVariant
                    }
                    onClicked: {
                        if (modelData === "")
                            picker.chooseAll()
                        else
                            picker.chooseCategory(modelData)
                        checked = Qt.binding(() => selected)
                    }
                }

                // Fades over the ends that run past the sheet, each with an arrow that scrolls on:
                // without them the last chip looks cut off rather than scrollable.
                EdgeFade {
                    objectName: "reaction-categories-less"
                    parent: categories
                    list: categories
                    forward: false
                    anchors.left: parent.left
                    visible: !categories.atXBeginning
                }
                EdgeFade {
                    objectName: "reaction-categories-more"
                    parent: categories
                    list: categories
                    forward: true
                    anchors.right: parent.right
                    visible: !categories.atXEnd
                }
            }

            GridView {
                id: grid
                objectName: "reaction-grid"
                visible: picker.expanded && picker.count > 0
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                readonly property int columns: Math.max(1, Math.ceil(width / 60))
                cellWidth: width / columns
                cellHeight: 52
                model: picker
                keyNavigationEnabled: true
                activeFocusOnTab: true
                delegate: EmojiButton {
                    emoji: model.emoji
                    width: grid.cellWidth - 2
                    height: 50
                    quick: false
                }
            }
            Label {
                objectName: "reaction-no-match"
                visible: picker.expanded && picker.count === 0
                Layout.fillWidth: true
                Layout.fillHeight: true
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: "没有找到表情，试试其他词语。"
                textFormat: Text.PlainText
                color: sheet.theme.onSurfaceVariant
            }
            Item {
                visible: !picker.expanded
                Layout.fillHeight: true
            }
        }
    }
}
