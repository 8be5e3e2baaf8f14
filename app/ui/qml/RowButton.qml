import QtQuick
import QtQuick.Templates as T
import Lumaret.Ui

// A whole row that does one thing on a click (opens a page or a sheet). It is a button to the
// keyboard (Tab reaches it, Enter and Space press it) and to a screen reader (a button named by
// `text` unless its own name is given, offering the press action); a list item would be read
// as an entry with nothing to do. A ring in the primary colour shows the keyboard is on it.
// The bare template: the style adds nothing a row uses.
T.AbstractButton {
    id: row
    property ThemeModel theme
    property real radius: 0
    property color fill: "transparent"
    property color pressedFill: theme.surfaceContainer
    // A hairline around the row; none when transparent.
    property color outline: "transparent"

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 16
    rightPadding: 16
    topPadding: 8
    bottomPadding: 8
    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    // Qt's buttons offer a screen reader the press action but do nothing when it is taken.
    Accessible.onPressAction: clicked()

    background: Rectangle {
        radius: row.radius
        color: row.down ? row.pressedFill : row.fill
        border.width: row.visualFocus ? 2 : (row.outline.a > 0 ? 1 : 0)
        border.color: row.visualFocus ? row.theme.primary : row.outline
    }
}
