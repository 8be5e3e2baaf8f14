#pragma once

#include "host/app_root.h"
#include "host/network_path_handler.h"
#include "host/path_monitor.h"
#include "host/system_proxy_resolver.h"
#include "host/update_page_handler.h"

#include "services/messenger.h"

#include <QObject>
#include <QQuickView>
#include <QString>
#include <QUrl>

#include <memory>

namespace lumaret::host {

// What the main window's channels reach of the system; tests swap in their own.
struct HostServices {
    UrlOpener openUrl;
    PathMonitorFactory pathMonitors;
    ProxySettingsReader proxySettings;
    QUrl downloadPage;
    QString frameFile; // where the window frame is remembered; empty: nowhere

    // The real desktop, with the frame kept in `dataFolder`.
    static HostServices system(const QString& dataFolder);
};

// The program's one window: a Qt Quick view whose engine runs the library's root view, and the
// three channels through which the library reaches the host. The channels are installed on
// `messenger` for the window's whole life and removed with it.
class MainWindow : public QObject {
    Q_OBJECT

public:
    static const QString kTitle;

    MainWindow(Messenger& messenger, HostServices services, QObject* parent = nullptr);
    ~MainWindow() override;

    QQuickView& view() { return *_view; }
    AppRootSource rootSource() const { return _rootSource; }

    void show();
    // Brings the window to the front, as when a second launch asks for it.
    void activate();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeWindow();
    void installChannels();
    void rememberFrame();

    Messenger& _messenger;
    HostServices _services;
    std::unique_ptr<QQuickView> _view;
    NetworkPathHandler _networkPathHandler;
    AppRootSource _rootSource = AppRootSource::placeholder;
};

} // namespace lumaret::host
