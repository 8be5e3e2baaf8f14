#include <QEvent>
#include <QGuiApplication>

#include <gtest/gtest.h>

// The views need a GUI application; these tests run it on the offscreen platform with the
// software renderer, so they need no display and read back exact pixels.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
