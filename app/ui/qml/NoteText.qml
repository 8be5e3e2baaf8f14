import QtQuick
import Lumaret.Ui
import QtQuick.Controls
import QtQuick.Layouts

// Small explanatory text in a page's column.
Label {
    textFormat: Text.PlainText
    property ThemeModel theme
    Layout.fillWidth: true
    wrapMode: Text.Wrap
    font.pixelSize: 12
    lineHeight: theme.bodyLineHeight
    color: theme.onSurfaceVariant
}
