#include "host/app_root.h"

#include "ui/offline_networking.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>

namespace lumaret::host {

namespace {

const QUrl kLoaderUrl(QStringLiteral("qrc:/lumaret/host/AppRootLoader.qml"));

QQmlComponent* compile(QQuickView& view, const QByteArray& text) {
    auto* component = new QQmlComponent(view.engine(), &view);
    component->setData(text, kLoaderUrl);
    return component;
}

} // namespace

AppRootSource loadAppRoot(QQuickView& view) {
    // Texts from members and the service must never make the window fetch and reveal an address.
    installOfflineNetworking(*view.engine());
    // Where Qt's build tooling puts the QML modules it compiles into resources.
    view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    AppRootSource source = AppRootSource::application;
    QQmlComponent* component =
        compile(view, QByteArray("import ") + kAppRootModule + "\n" + kAppRootType + " {}\n");
    QObject* root = component->isReady() ? component->create() : nullptr;
    if (root == nullptr) {
        delete component;
        source = AppRootSource::placeholder;
        component = compile(view, "import QtQuick\nItem {}\n");
        root = component->create();
    }
    view.setContent(kLoaderUrl, component, root);
    return source;
}

} // namespace lumaret::host
