import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Layouts

// A filled field: label above, help line below, low-container fill with a 1 px outline-variant
// border and the field radius, an icon at the start.
ColumnLayout {
    id: field
    property ThemeModel theme
    property string label
    property string help
    property string hint
    property string icon
    property alias text: textInput.text
    property alias input: textInput
    property alias echoMode: textInput.echoMode
    // Cuts only what an edit inserted, at a character boundary (the field's own limit would cut
    // an emoji in half).
    property alias maximumLength: limit.maximum
    property alias inputMethodHints: textInput.inputMethodHints
    // The user changed the text (not a change made by the program).
    signal edited
    signal accepted
    spacing: 6

    LengthLimit {
        id: limit
        target: textInput
    }

    Label {
        text: field.label
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: field.theme.onSurfaceVariant
    }
    TextField {
        id: textInput
        Layout.fillWidth: true
        placeholderText: field.hint
        placeholderTextColor: field.theme.onSurfaceVariant
        color: field.theme.onSurface
        leftPadding: field.icon.length > 0 ? 44 : 16
        rightPadding: 16
        topPadding: 14
        bottomPadding: 14
        selectByMouse: true
        // Named by its label: the label above is a separate text a screen reader does not join.
        Accessible.name: field.label
        // Qt reports no name at all for an item marked as a password edit, whatever is set, so a
        // screen reader met an unnamed "password text". The mark is cleared whenever Qt sets it:
        // the field stays a password field to the screen reader all the same, as its accessible
        // interface (SecretFieldAccessible) says so from the echo mode, and reads out only the
        // mask, never what was typed.
        Accessible.onPasswordEditChanged: if (Accessible.passwordEdit) Accessible.passwordEdit = false
        onTextEdited: field.edited()
        onAccepted: field.accepted()
        background: Rectangle {
            implicitHeight: 52
            radius: field.theme.fieldRadius
            color: field.theme.surfaceContainerLow
            border.width: 1
            border.color: textInput.activeFocus ? field.theme.primary : field.theme.outlineVariant
        }
        AppIcon {
            visible: field.icon.length > 0
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            name: field.icon
            size: 20
            tint: field.theme.onSurfaceVariant
        }
    }
    Label {
        Layout.fillWidth: true
        visible: field.help.length > 0
        text: field.help
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: field.theme.onSurfaceVariant
    }
}
