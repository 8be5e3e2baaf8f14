#pragma once

// One installation of the application on the development relay: its own keychain, database
// folder, fake clock and timers, and its chat controller.

#include "engine/chat_controller.h"

#include "core/async/fake_timer_factory.h"
#include "core/base64.h"

#include "e2e/controller_on_relay.h"
#include "e2e/dev_relay.h"
#include "engine/controller_probe.h"
#include "support/memory_secure_store.h"
#include "support/run_task.h"
#include "support/task_helpers.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumaret::test {

struct Installation {
    QTemporaryDir directory;
    std::shared_ptr<MemorySecureStore> keychain = std::make_shared<MemorySecureStore>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentMSecsSinceEpoch());
    std::shared_ptr<FakeTimerFactory> timers = std::make_shared<FakeTimerFactory>(*clock);
    Messenger messenger;
    std::unique_ptr<ChatController> controller;

    ~Installation() {
        if (controller) {
            controller->dispose();
            controller.reset();
        }
        drainEvents();
    }

    // Configured for the relay; `apiOptions`, when given, replaces the way its service clients
    // reach the relay.
    ChatController& start(const RelayRuntime& relay,
                          std::function<ApiClientOptions(const std::string&)> apiOptions = nullptr) {
        keychain->setText(secure_names::kIdentitySeed, b64(CryptoService().randomBytes(32)));
        keychain->setText(secure_names::kConnectionSettings,
                          compactJson(Json{{"v", 1}, {"server", relay.baseUrl}, {"code", relay.accessCode}}));
        ChatControllerOptions options =
            relayControllerOptions(relay, clock, timers, keychain, directory, messenger);
        if (apiOptions) {
            options.apiOptions = std::move(apiOptions);
        }
        controller = std::make_unique<ChatController>(std::move(options));
        runTask(controller->initialize());
        EXPECT_TRUE(waitUntil([&] { return controller->online; }, 15000)) << controller->notice.value_or("");
        ChatControllerProbe::stopHealthTimer(*controller);
        return *controller;
    }

    // Opens the group and waits until the networking that opening starts has ended.
    void open(const Group& group) {
        runTask(controller->openGroup(group));
        EXPECT_TRUE(waitUntil([&] { return controller->runningTasks() == 0; }, 15000));
    }

    std::optional<Bytes> key(const Group& group, std::optional<std::int64_t> epoch = std::nullopt) {
        const std::optional<SecretBytes> stored = runTask(controller->store->groupKey(group, epoch));
        return stored ? std::optional<Bytes>(Bytes(stored->view().begin(), stored->view().end()))
                      : std::nullopt;
    }
};

} // namespace lumaret::test
