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
                contentItem: Label {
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
