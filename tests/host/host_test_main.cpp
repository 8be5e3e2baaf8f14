#include "support/fake_app_root.h"
#include "support/memory_secure_store.h"
#include "ui/control_style.h"

#include <QEvent>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The host's tests need a GUI application (windows, screens, the desktop's URL services), always
// on the offscreen platform so that nothing appears on a real display.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    // GSettings without a backend of its own read the schema defaults, never this user's settings.
    qputenv("GSETTINGS_BACKEND", "memory");
    QGuiApplication app(argc, argv);
    lumaret::useControlStyle();
    // The window loads the library's root view, which builds a controller: keep it off the user's
    // keyring and data folder.
    QTemporaryDir data;
    auto clock = std::make_shared<lumaret::FakeClock>();
    auto timers = std::make_shared<lumaret::FakeTimerFactory>(*clock);
    lumaret::AppRootModel::setFactory([&data, clock, timers] {
        return lumaret::test::fakeAppRootParts(data.path(), clock, timers,
                                               std::make_shared<lumaret::test::MemorySecureStore>());
    });
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    lumaret::AppRootModel::setFactory({});
    return result;
}
