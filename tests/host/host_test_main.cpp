#include "ui/app_root_model.h"

#include "core/async/fake_timer_factory.h"
#include "engine/chat_controller.h"

#include "support/memory_secure_store.h"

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
    // The window loads the library's root view, which builds a controller: keep it off the user's
    // keyring and data folder.
    QTemporaryDir data;
    auto clock = std::make_shared<lumaret::FakeClock>();
    auto timers = std::make_shared<lumaret::FakeTimerFactory>(*clock);
    lumaret::AppRootModel::setFactory([&data, clock, timers] {
        auto keychain = std::make_shared<lumaret::test::MemorySecureStore>();
        lumaret::AppRootParts parts;
        parts.clock = clock;
        parts.timers = timers;
        lumaret::ChatControllerOptions options;
        options.clock = clock;
        options.timers = timers;
        options.secureStore = keychain;
        options.databaseDirectory = data.path().toStdString();
        options.mediaFolder = data.filePath("media").toStdString();
        options.defaultConnection = lumaret::DefaultConnection("", "");
        parts.controller = std::make_unique<lumaret::ChatController>(std::move(options));
        parts.appearance = std::make_unique<lumaret::AppAppearance>(keychain);
        parts.applicationState = std::make_unique<lumaret::GuiApplicationStateSource>();
        return parts;
    });
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    lumaret::AppRootModel::setFactory({});
    return result;
}
