#pragma once

// Settings for a real chat controller on the development relay.

#include "engine/chat_controller.h"

#include "core/async/fake_timer_factory.h"
#include "e2e/dev_relay.h"
#include "support/no_peer_session.h"

#include <QTemporaryDir>

#include <memory>

namespace lumaret::test {

// Its own keychain, database folder and network-path channel; a fake clock that starts at the
// real time (the relay checks request timestamps) and fake timers; the relay's policy key.
inline ChatControllerOptions relayControllerOptions(const RelayRuntime& relay,
                                                    std::shared_ptr<FakeClock> clock,
                                                    std::shared_ptr<FakeTimerFactory> timers,
                                                    std::shared_ptr<SecureStore> keychain,
                                                    const QTemporaryDir& directory, Messenger& messenger) {
    ChatControllerOptions options;
    options.clock = std::move(clock);
    options.timers = std::move(timers);
    options.secureStore = std::move(keychain);
    options.databaseDirectory = directory.path().toStdString();
    options.mediaFolder = directory.filePath("media").toStdString();
    options.networkMonitor = std::make_shared<SystemNetworkMonitor>(messenger);
    options.defaultConnection = DefaultConnection("", "");
    options.policyKey = relayPolicyKey();
    options.apiOptions = relayApiOptions(relay);
    // These runs exercise the relay road; the mesh has its own end-to-end tests on loopback.
    options.peerSessionFactory = noPeerSessions();
    return options;
}

} // namespace lumaret::test
