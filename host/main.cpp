#include "host/diagnostic_output.h"
#include "host/main_window.h"
#include "host/scene_graph_settings.h"
#include "host/single_instance_guard.h"
#include "host/startup_failure_window.h"

#include "services/messenger.h"
#include "ui/control_style.h"

#include <QDir>
#include <QGuiApplication>
#include <QStandardPaths>

#include <cstdlib>
#include <malloc.h>

using namespace lumaret;
using namespace lumaret::host;

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // Each thread that allocates (the scene graph's renderer, the QML type loader, the store's
    // and the keychain's workers, the payload openers) would otherwise get a malloc arena of its
    // own, each keeping what its thread freed; two arenas serve this program's threads.
    mallopt(M_ARENA_MAX, 2);
#endif
    useSceneGraphDefaults();
    installDiagnosticOutput(diagnosticOutputWanted(std::getenv(kDiagnosticOutputVariable)));
    // The application name decides the user data folder ($XDG_DATA_HOME/lumaret), which the
    // library's store uses too; the desktop file name ties windows to lumaret.desktop.
    QGuiApplication::setApplicationName(QStringLiteral("lumaret"));
    QGuiApplication::setApplicationVersion(QStringLiteral(LUMARET_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("lumaret"));
    QGuiApplication app(argc, argv);
    QGuiApplication::setQuitOnLastWindowClosed(true);
    useControlStyle();

    const QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    SingleInstanceGuard guard(dataFolder);
    switch (guard.claim()) {
    case SingleInstanceGuard::Role::primary:
        break;
    case SingleInstanceGuard::Role::secondary:
        return 0;
    case SingleInstanceGuard::Role::failed: {
        StartupFailureWindow failure(guard.failureMessage());
        failure.show();
        app.exec();
        return 1;
    }
    }

    MainWindow window(Messenger::instance(), HostServices::system(dataFolder));
    QObject::connect(&guard, &SingleInstanceGuard::activationRequested, &window, &MainWindow::activate);
    window.show();
    return app.exec();
}
