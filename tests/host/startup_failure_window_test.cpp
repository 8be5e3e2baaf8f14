#include "host/main_window.h"
#include "host/startup_failure_window.h"

#include "application_quit.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QTimer>

using namespace lumaret::host;

namespace {

// The window a launch shows when it cannot start: its message, and a button whose click ends the
// program (the window is the last one).
TEST(StartupFailureWindow, ShowsTheReasonAndItsButtonEndsTheProgram) {
    const QString reason = QString::fromUtf8("另一个露玛瑞正在使用数据文件夹 /x，但没有响应。");
    StartupFailureWindow window(reason);
    EXPECT_EQ(window.view().title(), MainWindow::kTitle);
    QQuickItem* root = window.view().rootObject();
    ASSERT_NE(root, nullptr);
    auto* message = root->findChild<QQuickItem*>("startup-failure-message");
    auto* button = root->findChild<QQuickItem*>("startup-failure-close");
    ASSERT_NE(message, nullptr);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(message->property("text").toString(), reason);

    QGuiApplication::setQuitOnLastWindowClosed(true);
    window.show();
    QTimer::singleShot(0, &window.view(), [&] {
        const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, centre, window.view().mapToGlobal(centre), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                              Qt::NoModifier);
            QCoreApplication::sendEvent(&window.view(), &event);
        }
    });
    EXPECT_TRUE(lumaret::test::applicationEndsWithin(20000));
    EXPECT_FALSE(window.view().isVisible());
}

} // namespace
