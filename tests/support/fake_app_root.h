#pragma once

#include "ui/app_root_model.h"

#include "core/async/fake_timer_factory.h"
#include "engine/chat_controller.h"
#include "services/secure_store.h"
#include "support/no_peer_session.h"

#include <QString>

#include <memory>

namespace lumaret::test {

// The root view's parts on fakes: the given keychain and clock, a database in `folder`, no
// default service unless `builtIn` names one. `applicationState` defaults to the real application's
// state.
inline AppRootParts fakeAppRootParts(const QString& folder, std::shared_ptr<FakeClock> clock,
                                     std::shared_ptr<FakeTimerFactory> timers,
                                     std::shared_ptr<SecureStore> keychain,
                                     std::unique_ptr<ApplicationStateSource> applicationState = nullptr,
                                     DefaultConnection builtIn = DefaultConnection("", "")) {
    AppRootParts parts;
    parts.clock = clock;
    parts.timers = timers;
    ChatControllerOptions options;
    options.clock = clock;
    options.timers = timers;
    options.secureStore = keychain;
    options.databaseDirectory = folder.toStdString();
    options.mediaFolder = (folder + QStringLiteral("/media")).toStdString();
    options.defaultConnection = std::move(builtIn);
    options.peerSessionFactory = noPeerSessions();
    parts.controller = std::make_unique<ChatController>(std::move(options));
    parts.appearance = std::make_unique<AppAppearance>(keychain);
    parts.applicationState =
        applicationState ? std::move(applicationState) : std::make_unique<GuiApplicationStateSource>();
    return parts;
}

} // namespace lumaret::test
