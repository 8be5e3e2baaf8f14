// A minimal Qt Quick program: one window showing one text, made and shown the way the desktop
// program makes and shows its window (a QQuickView sized to its root, a component compiled from
// text, shown before the event loop runs). The start-up and memory benchmark starts it as a
// process beside the desktop program, as the floor that any Qt Quick program pays.
//
//   lumaret_minimal_quick [WIDTHxHEIGHT]

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QSize>
#include <QString>
#include <QStringList>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QSize size(960, 720);
    const QStringList arguments = QGuiApplication::arguments();
    if (arguments.size() > 1) {
        const QStringList parts = arguments.at(1).split(QLatin1Char('x'));
        if (parts.size() == 2 && parts.at(0).toInt() > 0 && parts.at(1).toInt() > 0) {
            size = QSize(parts.at(0).toInt(), parts.at(1).toInt());
        }
    }
    QQuickView view;
    view.setTitle(QString::fromUtf8("露玛瑞 · Lumaret"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    auto* component = new QQmlComponent(view.engine(), &view);
    const QUrl url(QStringLiteral("qrc:/minimal/Root.qml"));
    // The program's own texts are Chinese, so the one text is too: both pay for the same fonts.
    component->setData("import QtQuick\n"
                       "Rectangle {\n"
                       "    color: '#F7F3EB'\n"
                       "    Text {\n"
                       "        objectName: 'minimal-text'\n"
                       "        anchors.centerIn: parent\n"
                       "        text: '露玛瑞 Lumaret'\n"
                       "        font.pixelSize: 20\n"
                       "    }\n"
                       "}\n",
                       url);
    QObject* root = component->create();
    if (root == nullptr) {
        return 1;
    }
    view.setContent(url, component, root);
    view.resize(size);
    view.show();
    return app.exec();
}
