#include <QEvent>
#include <QGuiApplication>

#include <gtest/gtest.h>

// The host's tests need a GUI application (windows, screens, the desktop's URL services), always
// on the offscreen platform so that nothing appears on a real display.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    // GSettings without a backend of its own read the schema defaults, never this user's settings.
    qputenv("GSETTINGS_BACKEND", "memory");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
