/*
 * Builds the failure window from QML text held in memory that imports only QtQuick. The
 * constructor creates the view, compiles the text, and creates the root item with the message
 * already set; show then raises the window. The close button closes the window when clicked,
 * through its accessible press action, and on Return, Enter, Space or Escape.
 */
#include "host/startup_failure_window.h"

#include "host/main_window.h"

#include "ui/offline_networking.h"

#include <QQmlComponent>
#include <QQmlEngine>

namespace lumaret::host {

namespace {

// Plain Qt Quick: the window must show even when the library's views cannot load.
constexpr const char* kView = R"(
import QtQuick
Rectangle {
    id: root
    property string message
    color: "#ffffff"
    implicitWidth: 440
    implicitHeight: column.implicitHeight + 48
    Column {
        id: column
        x: 24
        y: 24
        width: root.width - 48
        spacing: 20
        Text {
            objectName: "startup-failure-message"
            width: parent.width
            text: root.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "#1b1b1f"
            font.pixelSize: 15
        }
        Rectangle {
            objectName: "startup-failure-close"
            anchors.right: parent.right
            width: label.implicitWidth + 40
            height: 40
            radius: 20
            color: area.pressed ? "#2f4fa8" : "#3f5fbf"
            activeFocusOnTab: true
            focus: true
            Accessible.role: Accessible.Button
            Accessible.name: label.text
            Accessible.onPressAction: Window.window.close()
            Keys.onReturnPressed: Window.window.close()
            Keys.onEnterPressed: Window.window.close()
            Keys.onSpacePressed: Window.window.close()
            Keys.onEscapePressed: Window.window.close()
            Text {
                id: label
                anchors.centerIn: parent
                text: "关闭"
                color: "#ffffff"
                font.pixelSize: 15
            }
            MouseArea {
                id: area
                anchors.fill: parent
                onClicked: Window.window.close()
            }
        }
    }
}
)";

} // namespace

StartupFailureWindow::StartupFailureWindow(const QString& message) : _view(std::make_unique<QQuickView>()) {
    _view->setTitle(MainWindow::kTitle);
    _view->setResizeMode(QQuickView::SizeViewToRootObject);
    // Installed on the engine before any QML is compiled, so it is in place when the component
    // below is created.
    installOfflineNetworking(*_view->engine());
    // Parented to the view, so the component is destroyed with the view that `_view` owns.
    auto* component = new QQmlComponent(_view->engine(), _view.get());
    // The text is compiled from memory; the URL only names the component and serves as its base
    // address.
    component->setData(kView, QUrl(QStringLiteral("qrc:/lumaret/host/StartupFailure.qml")));
    // Setting the message as an initial property means the Text never evaluates with an empty
    // message. With SizeViewToRootObject the window takes the root's implicit size: 440 wide, and
    // the text's height plus 48 high.
    _view->setContent(component->url(), component,
                      component->createWithInitialProperties({{"message", message}}));
}

void StartupFailureWindow::show() {
    _view->show();
    // Asks for focus so the close button, which has `focus: true`, takes keys at once.
    _view->requestActivate();
}

} // namespace lumaret::host
