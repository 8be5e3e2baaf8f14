import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Layouts

// A single-choice segmented control; one segment is always selected. Choosing one reports it
// through `chosen`; the selection shown stays `current` until the owner moves it.
Rectangle {
    id: segments
    property ThemeModel theme
    property var labels: []
    property var keys: []
    // What a screen reader says for each segment (the labels by default).
    property var names: labels
    property int current: 0
    signal chosen(int index)

    implicitHeight: 44
    radius: 22
    color: "transparent"
    border.width: 1
    border.color: theme.outlineVariant

    RowLayout {
        anchors.fill: parent
        anchors.margins: 3
        spacing: 3
        Repeater {
            model: segments.labels
            delegate: AbstractButton {
                id: segment
                required property int index
                required property string modelData
                objectName: segments.keys[index] || ""
                Layout.fillWidth: true
                Layout.fillHeight: true
                checked: index === segments.current
                onClicked: if (index !== segments.current) segments.chosen(index)
                // One choice of several, as a screen reader announces it. The button is checkable
                // (the bridge copies the button's own state when it comes on), but a click leaves
                // the selection to the owner: the binding comes back at once.
                checkable: true
                onToggled: checked = Qt.binding(() => index === segments.current)
                text: segments.names[index] || modelData
                Accessible.role: Accessible.RadioButton
                Accessible.name: segments.names[index] || modelData
                Accessible.checkable: true
                Accessible.checked: segment.checked
                background: Rectangle {
                    radius: height / 2
                    color: segment.checked ? segments.theme.primaryContainer : "transparent"
                }
                contentItem: Label {
                    // The segment itself carries the name and the checked state.
                    Accessible.ignored: true
                    text: (segment.checked ? "✓ " : "") + segment.modelData
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.weight: segment.checked ? Font.DemiBold : Font.Normal
                    color: segment.checked ? segments.theme.onPrimaryContainer : segments.theme.onSurface
                }
            }
        }
    }
}
