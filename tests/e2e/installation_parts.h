#pragma once

// What every installation of the application on the development relay is made of: its own
// keychain in memory, database folder, fake clock starting at the real time, fake timers and
// messenger, and its chat controller, disposed when the installation goes.

#include "engine/chat_controller.h"

#include "core/async/fake_timer_factory.h"
#include "core/base64.h"
#include "e2e/controller_on_relay.h"
#include "engine/controller_probe.h"
#include "support/change_kinds_witness.h"
#include "support/display_witness.h"
#include "support/memory_secure_store.h"
#include "support/run_task.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <memory>

namespace lumaret::test {

struct InstallationParts {
    QTemporaryDir directory;
    std::shared_ptr<MemorySecureStore> keychain = std::make_shared<MemorySecureStore>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentMSecsSinceEpoch());
    std::shared_ptr<FakeTimerFactory> timers = std::make_shared<FakeTimerFactory>(*clock);
    Messenger messenger;
    std::unique_ptr<ChatController> controller;
    // Hold the controller to naming every kind of change it announces, and to showing the list a
    // reload of its store would give whenever it announces Messages.
    std::unique_ptr<ChangeKindsWitness> witness;
    std::unique_ptr<DisplayWitness> displayWitness;

    InstallationParts() = default;
    InstallationParts(const InstallationParts&) = delete;
    InstallationParts& operator=(const InstallationParts&) = delete;

    ~InstallationParts() {
        disposeController();
        drainEvents();
    }

    void disposeController() {
        if (controller) {
            controller->dispose();
            controller.reset();
        }
    }

    // A fresh device identity and the relay's address and access code, as set-up leaves them.
    void configureFor(const RelayRuntime& relay) {
        keychain->setText(secure_names::kIdentitySeed, b64(CryptoService().randomBytes(32)));
        keychain->setText(secure_names::kConnectionSettings,
                          compactJson(Json{{"v", 1}, {"server", relay.baseUrl}, {"code", relay.accessCode}}));
    }

    // Puts the witnesses on the controller just made.
    void watchController() {
        witness = std::make_unique<ChangeKindsWitness>(*controller);
        displayWitness = std::make_unique<DisplayWitness>(
            *controller, [secrets = keychain](const std::string& name) { return secrets->text(name); },
            [shown = controller.get()] { return ChatControllerProbe::listBuilt(*shown); });
    }

    ChatControllerOptions controllerOptions(const RelayRuntime& relay) {
        return relayControllerOptions(relay, clock, timers, keychain, directory, messenger);
    }
};

} // namespace lumaret::test
