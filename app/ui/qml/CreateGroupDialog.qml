import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Asks for a new group's name. "创建" hands back the text as typed (also empty; the controller
// checks it); Enter hands it back when it is a valid name. "取消" or Escape hands back nothing;
// a tap outside does too, but only while nothing is typed.
AppDialog {
    id: dialog
    objectName: "create-group-dialog"
    signal createRequested(string name)

    title: "创建聊天空间"
    closePolicy: form.outsideClickCloses ? (Popup.CloseOnEscape | Popup.CloseOnPressOutside) : Popup.CloseOnEscape
    // Sized by the window: the home page declares the dialog in a Loader that has no size.
    width: Math.min(420, (Overlay.overlay ? Overlay.overlay.width : 420) - 32)

    onAboutToShow: nameField.text = ""

    CreateGroupForm {
        id: form
        name: nameField.text
    }
    onOpened: nameField.input.forceActiveFocus()

    contentHeight: nameField.implicitHeight
    AppField {
        id: nameField
        objectName: "group-name-field"
        width: dialog.availableWidth
        theme: dialog.theme
        label: "群名称"
        hint: "例如：周末出走计划"
        maximumLength: form.maximumLength
        help: form.counter
        // Enter creates a name the controller will take.
        onAccepted: if (form.enterCreates) dialog.accept()
    }

    footer: DialogButtonBox {
        background: Item {}
        TextButton {
            objectName: "create-cancel"
            text: "取消"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        TextButton {
            objectName: "create-confirm"
            text: "创建"
            Material.foreground: dialog.theme.primary
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }

    onAccepted: dialog.createRequested(nameField.text)
}
