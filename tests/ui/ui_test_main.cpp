#include "ui/control_style.h"

#include <QEvent>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The views need a GUI application; these tests run it on the offscreen platform with the
// software renderer, so they need no display and read back exact pixels.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    // Voice playback keeps its files in the runtime folder and, on its first use, removes the
    // playback folders it does not own there as left over from an earlier run. Test programs run
    // side by side, so each gets a runtime folder of its own.
    QTemporaryDir runtime;
    if (!runtime.isValid()) {
        return 1;
    }
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    QGuiApplication app(argc, argv);
    // The views are drawn in the program's own control style.
    lumaret::useControlStyle();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
