import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumaret.Ui

// The connection report; the opener binds it, so the sheet follows the report while it is open.
ChatSheet {
    id: sheet
    objectName: "diagnostics-sheet"
    title: "连接状态"
    property var report: ({ rows: [], summary: "" })
    signal retry

    ColumnLayout {
        objectName: "diagnostics-sheet-content"
        width: sheet.availableWidth
        spacing: 8
        Label {
            text: "连接状态"
            textFormat: Text.PlainText
            font.pixelSize: 18
            font.bold: true
            color: sheet.theme.onSurface
        }
        Repeater {
            model: sheet.report.rows
            RowLayout {
                required property var modelData
                required property int index
                objectName: "diagnostics-row-" + index
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    text: modelData.label
                    textFormat: Text.PlainText
                    color: sheet.theme.onSurfaceVariant
                }
                Label {
                    objectName: "diagnostics-value-" + index
                    text: modelData.value
                    textFormat: Text.PlainText
                    font.weight: Font.DemiBold
                    color: sheet.theme.onSurface
                }
            }
        }
        Label {
            objectName: "diagnostics-summary"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: sheet.report.summary
            textFormat: Text.PlainText
            color: sheet.theme.onSurface
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "每台设备最多连接 8 个在线邻居。其余成员通过离线消息同步；“已暂存”不代表对方已读。"
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: sheet.theme.onSurfaceVariant
        }
        OutlinedButton {
            objectName: "diagnostics-retry"
            Layout.fillWidth: true
            theme: sheet.theme
            text: "重新连接并同步"
            onClicked: {
                sheet.close()
                sheet.retry()
            }
        }
    }
}
