import QtQuick
import QtQuick.Controls
import Lumaret.Ui

// Names both scroll bars of a ScrollView for a screen reader by what they scroll. The view makes
// its bars itself, so they cannot be named where they are declared.
QtObject {
    id: names
    property Item view
    property string name

    readonly property AccessiblePopupName vertical: AccessiblePopupName {
        target: names.view ? names.view.ScrollBar.vertical : null
        name: names.name
    }
    readonly property AccessiblePopupName horizontal: AccessiblePopupName {
        target: names.view ? names.view.ScrollBar.horizontal : null
        name: names.name
    }
}
