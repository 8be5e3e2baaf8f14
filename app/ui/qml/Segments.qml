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
                checkable: false
                checked: index === segments.current
                onClicked: if (index !== segments.current) segments.chosen(index)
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
