import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Layouts

// A section heading in a page's column.
Label {
    textFormat: Text.PlainText
    property ThemeModel theme
    Layout.fillWidth: true
    Layout.topMargin: 10
    font.pixelSize: theme.titleLargeSize
    font.weight: theme.titleLargeWeight
    color: theme.onSurface
}
