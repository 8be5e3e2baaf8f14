import QtQuick
import Lumaret.Ui
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Templates as T

// App bar on the surface colour, no tint, title at the start; optional back button and actions.
// On the bare template with what the style's tool bar sets besides its background: that file
// would load the elevation effect its own background uses, at every start, for nothing.
T.ToolBar {
    id: bar
    property ThemeModel theme
    property string title
    property bool backVisible: false
    property Component leading
    default property alias actions: actionRow.data
    signal back

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: 60
    spacing: 16
    Material.foreground: Material.toolTextColor
    background: Rectangle { color: bar.theme.surface }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: bar.backVisible ? 4 : 16
        anchors.rightMargin: 8
        spacing: 10
        // Made only on pages that show it: its icon is an SVG to load.
        Loader {
            active: bar.backVisible
            visible: active
            sourceComponent: IconButton {
                objectName: "back-button"
                theme: bar.theme
                iconName: "back"
                Accessible.name: "返回"
                onClicked: bar.back()
            }
        }
        Loader {
            active: bar.leading !== null
            visible: active
            sourceComponent: bar.leading
        }
        Text {
            Layout.fillWidth: true
            text: bar.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: bar.theme.titleLargeSize
            font.weight: bar.theme.titleLargeWeight
            color: bar.theme.onSurface
        }
        RowLayout {
            id: actionRow
            spacing: 4
        }
    }
}
