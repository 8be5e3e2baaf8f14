import QtQuick
import Lumaret.Ui
import QtQuick.Controls

// First page of the navigator. The home screen's content comes with the home screen work.
Page {
    id: page
    objectName: "home-page"
    property ThemeModel theme
    background: Item {}

    Column {
        anchors.centerIn: parent
        spacing: 16
        BrandMark {
            anchors.horizontalCenter: parent.horizontalCenter
            theme: page.theme
            size: 64
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "露玛瑞"
            font.pixelSize: page.theme.headlineMediumSize
            font.weight: page.theme.headlineMediumWeight
            font.letterSpacing: page.theme.headlineMediumSpacing
            color: page.theme.onSurface
        }
    }
}
