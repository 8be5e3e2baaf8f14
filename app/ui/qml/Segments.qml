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
    // Optional interface icon names (icons/), one per segment.
    property var icons: []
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
                // The chosen segment's check takes the place of its own icon; both are tinted
                // vector icons, not text symbols whose look the font decides.
                contentItem: Item {
                    implicitWidth: face.implicitWidth
                    implicitHeight: face.implicitHeight
                    Row {
                        id: face
                        anchors.centerIn: parent
                        spacing: 6
                        AppIcon {
                            readonly property string own: segments.icons[segment.index] || ""
                            visible: name.length > 0
                            name: segment.checked ? "check" : own
                            size: 18
                            tint: label.color
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Label {
                            id: label
                            // The segment itself carries the name and the checked state; an
                            // ignored item's children stay in the tree, so the label is left out
                            // itself.
                            Accessible.ignored: true
                            text: segment.modelData
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            font.weight: segment.checked ? Font.DemiBold : Font.Normal
                            color: segment.checked ? segments.theme.onPrimaryContainer : segments.theme.onSurface
                        }
                    }
                }
            }
        }
    }
}
