/*
 * Builds and runs the program's one window. The constructor sets the view's title and size rules,
 * places it from the remembered frame and the current screens, and installs the event filter. It
 * then puts the three channel handlers on the messenger and only after that loads the root view.
 * The frame is saved when the view is closed and again on destruction, and the destructor clears
 * the three handlers it installed.
 */
#include "host/main_window.h"

#include "host/rtnetlink_path_monitor.h"
#include "host/window_frame.h"

#include "build_settings.h"

#include <QDir>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

namespace lumaret::host {

const QString MainWindow::kTitle = QString::fromUtf8("露玛瑞 · Lumaret");

// Proxy settings come from readSystemProxySettings, the download page from the build settings, and
// the frame is stored in window.ini inside `dataFolder`.
HostServices HostServices::system(const QString& dataFolder) {
    return HostServices{desktopUrlOpener(), RtnetlinkPathMonitor::factory(), readSystemProxySettings,
                        QUrl(QString::fromUtf8(settings::kDownloadPageUrl)),
                        QDir(dataFolder).filePath("window.ini")};
}

// _networkPathHandler is built from _services.pathMonitors; this works only because _services is
// declared before it and is therefore already moved in.
MainWindow::MainWindow(Messenger& messenger, HostServices services, QObject* parent)
    : QObject(parent), _messenger(messenger), _services(std::move(services)),
      _view(std::make_unique<QQuickView>()), _networkPathHandler(_services.pathMonitors) {
    _view->setTitle(kTitle);
    _view->setMinimumSize(kMinimumContentSize);
    _view->setResizeMode(QQuickView::SizeRootObjectToView);
    placeWindow();
    _view->installEventFilter(this);
    // The channels come before the root view: the library may call them while it is created.
    installChannels();
    _rootSource = loadAppRoot(*_view);
}

// Saves the frame while the view still exists, then clears the handlers so the messenger keeps no
// calls into this window's handlers.
MainWindow::~MainWindow() {
    rememberFrame();
    _messenger.setMethodHandler(kAppActionsChannel, {});
    _messenger.setMethodHandler(kNetworkProxyChannel, {});
    _messenger.setStreamHandler(kNetworkPathChannel, std::nullopt);
    _view->removeEventFilter(this);
}

void MainWindow::show() {
    _view->show();
}

void MainWindow::activate() {
    // Clears only the minimised bit, so a maximised or full-screen state survives.
    if (_view->windowStates() & Qt::WindowMinimized) {
        _view->setWindowStates(_view->windowStates() & ~Qt::WindowMinimized);
    }
    _view->show();
    _view->raise();
    _view->requestActivate();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _view.get() && event->type() == QEvent::Close) {
        rememberFrame();
    }
    // The event is never consumed; closing goes ahead as usual.
    return QObject::eventFilter(watched, event);
}

// Without a frame file there is no saved frame. initialFrame combines it with every screen's
// available area and the view's screen (or else the primary one). An unpositioned frame only sets
// the size and leaves placement to the window manager.
void MainWindow::placeWindow() {
    std::optional<QRect> saved;
    if (!_services.frameFile.isEmpty()) {
        saved = loadFrame(_services.frameFile);
    }
    QList<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens()) {
        screens.push_back(screen->availableGeometry());
    }
    std::optional<QRect> primary;
    if (const QScreen* screen = _view->screen() ? _view->screen() : QGuiApplication::primaryScreen()) {
        primary = screen->availableGeometry();
    }
    const InitialFrame frame = initialFrame(saved, screens, primary);
    if (frame.positioned) {
        _view->setGeometry(frame.geometry);
    } else {
        _view->resize(frame.geometry.size());
    }
}

void MainWindow::installChannels() {
    _messenger.setMethodHandler(kAppActionsChannel,
                                updatePageHandler(_services.openUrl, _services.downloadPage));
    _messenger.setMethodHandler(kNetworkProxyChannel, networkProxyHandler(_services.proxySettings));
    _messenger.setStreamHandler(kNetworkPathChannel, _networkPathHandler.streamHandler());
}

void MainWindow::rememberFrame() {
    // A maximised or full-screen frame is not the one to come back to; keep the last normal one.
    if (_services.frameFile.isEmpty() || !_view->isVisible() || _view->windowState() != Qt::WindowNoState) {
        return;
    }
    saveFrame(_services.frameFile, _view->geometry());
}

} // namespace lumaret::host
