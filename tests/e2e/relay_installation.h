#pragma once

// One installation of the application on the development relay, started and checked online.

#include "engine/chat_controller.h"

#include "e2e/dev_relay.h"
#include "e2e/installation_parts.h"
#include "engine/controller_probe.h"
#include "support/task_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumaret::test {

struct Installation : InstallationParts {
    // Configured for the relay; `apiOptions`, when given, replaces the way its service clients
    // reach the relay.
    ChatController& start(const RelayRuntime& relay,
                          std::function<ApiClientOptions(const std::string&)> apiOptions = nullptr) {
        configureFor(relay);
        ChatControllerOptions options = controllerOptions(relay);
        if (apiOptions) {
            options.apiOptions = std::move(apiOptions);
        }
        controller = std::make_unique<ChatController>(std::move(options));
        watchController();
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
