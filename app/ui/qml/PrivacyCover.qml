import QtQuick
import Lumaret.Ui
import QtQuick.Controls

Rectangle {
    id: cover
    objectName: "privacy-cover"
    property ThemeModel theme
    color: theme.surface

    // Swallows pointer input meant for what lies beneath.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: wheel => wheel.accepted = true
    }

    // Made while the cover shows: most sessions never see it.
    Loader {
        anchors.centerIn: parent
        active: cover.visible
        sourceComponent: Column {
            spacing: 8
            LockIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                size: 32
                color: cover.theme.primary
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "露玛瑞"
                textFormat: Text.PlainText
                color: cover.theme.onSurface
                font.pixelSize: cover.theme.titleLargeSize
                font.weight: cover.theme.titleLargeWeight
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "返回窗口后继续聊天"
                textFormat: Text.PlainText
                color: cover.theme.onSurfaceVariant
                font.pixelSize: 12
            }
        }
    }
}
