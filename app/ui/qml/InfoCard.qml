import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Layouts

// A bordered note; `highlighted` marks a warning in the error container colours.
Rectangle {
    id: card
    property ThemeModel theme
    property Component icon
    property string title
    property string body
    property bool highlighted: false

    radius: theme.cardRadius
    border.width: 1
    border.color: theme.outlineVariant
    color: highlighted ? theme.errorContainer : theme.surfaceContainerLow
    implicitHeight: row.implicitHeight + 32
    implicitWidth: 320

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        Loader {
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 21
            Layout.preferredHeight: 21
            sourceComponent: card.icon
            property color iconColor: card.highlighted ? card.theme.onErrorContainer : card.theme.primary
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Label {
                objectName: "info-card-title"
                Layout.fillWidth: true
                text: card.title
                textFormat: Text.PlainText
                font.bold: true
                wrapMode: Text.Wrap
                color: card.theme.onSurface
            }
            Label {
                objectName: "info-card-body"
                Layout.fillWidth: true
                text: card.body
                textFormat: Text.PlainText
                font.pixelSize: 12
                lineHeight: card.theme.bodyLineHeight
                wrapMode: Text.Wrap
                color: card.theme.onSurfaceVariant
            }
        }
    }
}
