#include "host/main_window.h"
#include "host/startup_failure_window.h"

#include "support/run_task.h"
#include "ui/view_text_checks.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>

#include <memory>

using namespace lumaret;
using namespace lumaret::host;

namespace {

struct SilentPathMonitor : PathMonitor {};

HostServices quietServices(const QString& frameFile) {
    return HostServices{[](const QUrl&) { return true; },
                        [](PathUpdate) { return std::make_unique<SilentPathMonitor>(); },
                        [] { return std::optional<SystemProxySettings>(SystemProxySettings{}); },
                        QUrl("https://downloads.example.com/"), frameFile};
}

// A request through the engine's own network access, as a view's image would make it: refused,
// and nothing reached the listener.
void expectOffline(QQmlEngine& engine, const test::LoopbackListener& listener) {
    std::unique_ptr<QNetworkReply> reply(
        engine.networkAccessManager()->get(QNetworkRequest(QUrl(listener.url(QStringLiteral("engine"))))));
    ASSERT_TRUE(test::waitWithDeletes([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->error(), QNetworkReply::ContentAccessDenied);
    test::drainEvents();
    EXPECT_EQ(listener.connections(), 0);
}

TEST(WindowEnginesOffline, TheMainWindowCannotReachTheNetwork) {
    test::LoopbackListener listener;
    ASSERT_TRUE(listener.listening());
    QTemporaryDir folder;
    Messenger messenger;
    MainWindow window(messenger, quietServices(folder.filePath("window.ini")));
    expectOffline(*window.view().engine(), listener);
}

// The reason a start failed can hold text from anywhere (a path, an error of the system): it is
// shown as it is, and its window cannot fetch either.
TEST(WindowEnginesOffline, TheStartupFailureWindowShowsItsReasonAsPlainText) {
    test::LoopbackListener listener;
    ASSERT_TRUE(listener.listening());
    int refused = refusedViewRequests();
    const QString reason = test::hostileMarkup(listener, QStringLiteral("reason"));
    StartupFailureWindow window(reason);
    QQuickItem* message = window.view().rootObject()->findChild<QQuickItem*>("startup-failure-message");
    EXPECT_TRUE(test::showsLiterally(message, reason));
    EXPECT_TRUE(test::nothingFetched(*window.view().engine(), listener, refused));
    expectOffline(*window.view().engine(), listener);
}

} // namespace
