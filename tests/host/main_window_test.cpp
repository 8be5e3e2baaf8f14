/*
 * Tests the main window: its title, minimum size and default centred frame, the channels it
 * registers on the messenger and removes when destroyed, saving and restoring its frame through a
 * file, loading the root view from a QML import path, and ending the program when it closes.
 * fakeServices builds HostServices that record opened URLs, start a monitor that never reports,
 * give default proxy settings and name an update page and a frame file.
 */
#include "host/main_window.h"
#include "host/window_frame.h"

#include "application_quit.h"
#include "channel_call.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

using namespace lumaret;
using namespace lumaret::host;
using namespace lumaret::test;

namespace {

// A path monitor that does nothing; enough for the window to accept a listener on the network path
// channel.
struct NoMonitor : PathMonitor {};

// The services in order: a URL opener that records into `opened` and reports success, the monitor
// factory, the proxy settings reader, the update page address and the frame file path.
HostServices fakeServices(const QString& frameFile, std::vector<QUrl>* opened) {
    return HostServices{[opened](const QUrl& url) {
                            opened->push_back(url);
                            return true;
                        },
                        [](PathUpdate) { return std::make_unique<NoMonitor>(); },
                        [] { return std::optional<SystemProxySettings>(SystemProxySettings{}); },
                        QUrl("https://downloads.example.com/"), frameFile};
}

TEST(MainWindow, OpensTheTitledWindowWithItsChannelsAndRemovesThemWithIt) {
    QTemporaryDir folder;
    Messenger messenger;
    std::vector<QUrl> opened;
    {
        MainWindow window(messenger, fakeServices(folder.filePath("window.ini"), &opened));
        EXPECT_EQ(window.view().title(), QString::fromUtf8("露玛瑞 \u00b7 Lumaret"));
        EXPECT_EQ(window.view().minimumSize(), QSize(720, 560));
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // With no saved frame the window takes defaultContentSize of the available area, centred
        // in that area.
        EXPECT_EQ(window.view().geometry(), centredFrame(defaultContentSize(available), available));
        EXPECT_EQ(window.rootSource(), AppRootSource::application);
        EXPECT_NE(window.view().rootObject(), nullptr);

        // openUpdatePage replies null and hands the update page address to the recording opener.
        EXPECT_EQ(channelAnswer(messenger, kAppActionsChannel, "openUpdatePage"), "ok:null");
        EXPECT_EQ(opened, std::vector<QUrl>{QUrl("https://downloads.example.com/")});
        // With default SystemProxySettings the proxy answer for this address is DIRECT.
        EXPECT_EQ(channelAnswer(messenger, kNetworkProxyChannel, "proxyForUrl",
                                ChannelMap{{"url", std::string("https://relay.example.com")}}),
                  "ok:DIRECT");
        bool failed = false;
        // Only the error callback is set, and it flips `failed`; after cancelling and draining
        // posted events it must not have run.
        auto subscription =
            messenger.listen(kNetworkPathChannel, EventListener{{}, [&](auto) { failed = true; }, {}});
        EXPECT_TRUE(messenger.isListening(kNetworkPathChannel));
        subscription.cancel();
        drainEvents();
        EXPECT_FALSE(failed);
    }
    // Once the window is destroyed its channels have no handlers, so the same calls report
    // not-implemented.
    EXPECT_EQ(channelAnswer(messenger, kAppActionsChannel, "openUpdatePage"), "not-implemented");
    EXPECT_EQ(channelAnswer(messenger, kNetworkProxyChannel, "proxyForUrl",
                            ChannelMap{{"url", std::string("https://relay.example.com")}}),
              "not-implemented");
}

TEST(MainWindow, TheFrameOfTheLastLaunchComesBack) {
    QTemporaryDir folder;
    const QString frameFile = folder.filePath("window.ini");
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // A frame offset by 10,20 from the available area's corner and 730x570, above the 720x560
    // minimum, so the window can keep it as it is.
    const QRect moved(available.topLeft() + QPoint(10, 20), QSize(730, 570));
    Messenger messenger;
    std::vector<QUrl> opened;
    {
        MainWindow window(messenger, fakeServices(frameFile, &opened));
        window.show();
        window.view().setGeometry(moved);
        // Closing the view saves the frame to frameFile; loadFrame reads it back, and a second
        // window built with the same file opens at that frame.
        window.view().close();
    }
    EXPECT_EQ(loadFrame(frameFile), moved);
    MainWindow again(messenger, fakeServices(frameFile, &opened));
    EXPECT_EQ(again.view().geometry(), moved);
}

TEST(MainWindow, LoadsTheLibrarysRootViewOnceItExists) {
    QTemporaryDir imports;
    QDir(imports.path()).mkpath("Lumaret/Ui");
    auto write = [&](const QString& name, const QByteArray& text) {
        QFile file(QDir(imports.path()).filePath("Lumaret/Ui/" + name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    write("qmldir", "module Lumaret.Ui\nAppRoot 1.0 AppRoot.qml\n");
    write("AppRoot.qml", "import QtQuick\nItem { objectName: \"app-root\" }\n");
    // The import path is needed only while the window is constructed, so it is removed before the
    // root object is checked and later tests load the usual view.
    qputenv("QML_IMPORT_PATH", imports.path().toUtf8());
    Messenger messenger;
    std::vector<QUrl> opened;
    MainWindow window(messenger, fakeServices({}, &opened));
    qunsetenv("QML_IMPORT_PATH");
    EXPECT_EQ(window.rootSource(), AppRootSource::application);
    ASSERT_NE(window.view().rootObject(), nullptr);
    EXPECT_EQ(window.view().rootObject()->objectName(), "app-root");
}

TEST(MainWindow, ClosingTheOnlyWindowEndsTheProgram) {
    QTemporaryDir folder;
    Messenger messenger;
    std::vector<QUrl> opened;
    MainWindow window(messenger, fakeServices(folder.filePath("window.ini"), &opened));
    // Closing the last window must end exec(); the close is posted with a zero timer so it runs
    // inside the event loop that applicationEndsWithin starts.
    QGuiApplication::setQuitOnLastWindowClosed(true);
    window.show();
    QTimer::singleShot(0, &window.view(), [&] { window.view().close(); });
    EXPECT_TRUE(lumaret::test::applicationEndsWithin(20000));
}

} // namespace
