import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The licence page: the application's name and version, then one expandable entry per licence.
Page {
    id: page
    objectName: "license-page"
    // The page's accessible name.
    title: "开源许可"
    property ThemeModel theme
    background: Item {}

    LicenseListModel {
        id: licenses
        objectName: "license-list"
    }

    header: AppBar {
        theme: page.theme
        title: "开源许可"
        backVisible: true
        onBack: page.StackView.view.pop()
    }

    ListView {
        id: list
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        clip: true
        model: licenses.entries()
        header: ColumnLayout {
            width: list.width
            spacing: 4
            Label {
                text: licenses.applicationName
                textFormat: Text.PlainText
                font.pixelSize: page.theme.headlineMediumSize
                font.weight: page.theme.headlineMediumWeight
                color: page.theme.onSurface
            }
            Label {
                Layout.bottomMargin: 16
                text: licenses.version
                textFormat: Text.PlainText
                color: page.theme.onSurfaceVariant
            }
        }
        delegate: ItemDelegate {
            id: entry
            required property var modelData
            property bool expanded: false
            Accessible.name: modelData.packages
            width: list.width
            background: Rectangle {
                radius: page.theme.cardRadius
                color: page.theme.surfaceContainerLow
            }
            contentItem: ColumnLayout {
                spacing: 8
                Label {
                    Layout.fillWidth: true
                    text: entry.modelData.packages
                    textFormat: Text.PlainText
                    font.bold: true
                    wrapMode: Text.Wrap
                    color: page.theme.onSurface
                }
                Label {
                    Layout.fillWidth: true
                    visible: entry.expanded || entry.modelData.failed
                    text: entry.modelData.text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: entry.modelData.failed ? page.theme.error : page.theme.onSurfaceVariant
                }
            }
            onClicked: expanded = !expanded
        }
    }
}
