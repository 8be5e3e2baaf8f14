#pragma once

#include "ui/app_root_model.h"

#include "core/async/fake_timer_factory.h"
#include "core/base64.h"
#include "core/invite.h"
#include "engine/chat_controller.h"

#include "core/async/timer_factory.h"
#include "support/fake_app_root.h"
#include "support/memory_secure_store.h"
#include "support/run_task.h"
#include "ui/quick_view_helpers.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace lumaret::test {

// A keychain whose group-key reads wait for the fake clock, so an open stays in flight.
class HeldGroupKeys : public MemorySecureStore {
public:
    explicit HeldGroupKeys(FakeTimerFactory& timers) : _timers(timers) {}
    QCoro::Task<std::optional<SecretBytes>> read(std::string name) override {
        if (name.starts_with("group-key:")) {
            co_await sleep(_timers, 1000);
        }
        co_return co_await MemorySecureStore::read(name);
    }

private:
    FakeTimerFactory& _timers;
};

// An application root on fakes (keychain in memory, database in a temporary folder, fake time),
// started and initialised, for page models that need no window.
class PageModelFixture : public ::testing::Test {
protected:
    QTemporaryDir directory;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeTimerFactory> timers = std::make_shared<FakeTimerFactory>(*clock);
    std::shared_ptr<MemorySecureStore> keychain = std::make_shared<MemorySecureStore>();
    // The build's own service of the controller (none unless a test names one before SetUp).
    DefaultConnection builtIn{"", ""};
    // Replaces the reconnect pass the pages start (empty: the controller's own).
    std::function<QCoro::Task<>()> retry;
    std::unique_ptr<AppRootModel> root;
    ChatController* controller = nullptr;

    void SetUp() override {
        AppRootModel::setFactory([this] {
            AppRootParts parts =
                fakeAppRootParts(directory.path(), clock, timers, keychain, nullptr, builtIn);
            parts.gateActions.retry = [this]() -> QCoro::Task<> {
                return retry ? retry() : controller->retryConnection();
            };
            return parts;
        });
        root = std::make_unique<AppRootModel>();
        controller = &root->controller();
        root->start();
        ASSERT_TRUE(waitWithDeletes([this] { return controller->initialized; }))
            << controller->notice.value_or("");
    }

    void TearDown() override {
        root.reset();
        AppRootModel::setFactory({});
        drainEvents();
    }

    void configure(const std::string& server = "https://relay.example") {
        controller->server = server;
        controller->displayName = "晨雾-42";
        Q_EMIT controller->changed(ChatController::kAllChanges);
    }

    // A group kept in the local store and listed by the controller.
    Group addGroup(const std::string& id, const std::string& name, const std::string& ownerId) {
        Group group;
        group.groupId = id;
        group.server = controller->server;
        group.name = name;
        group.ownerId = ownerId;
        group.keyEpoch = 1;
        controller->store->saveGroup(group);
        controller->groups.push_back(group);
        Q_EMIT controller->changed(ChatController::kAllChanges);
        return group;
    }

    // The code of a fresh invitation to a group on `server`.
    std::string inviteCode(const std::string& server, const std::string& name = "读书会") const {
        Invite invite;
        invite.server = server;
        invite.groupId = controller->crypto.uuidV4();
        invite.name = name;
        invite.inviteId = controller->crypto.uuidV4();
        invite.secret = b64(controller->crypto.randomBytes(32));
        invite.groupKey = b64(controller->crypto.randomBytes(32));
        invite.expiresAt = QDateTime::currentMSecsSinceEpoch() + 24 * 3600 * 1000;
        invite.keyEpoch = 1;
        invite.protocolVersion = 2;
        invite.privacyEpoch = 2;
        invite.minClientBuild = 1;
        return invite.encode();
    }

    QString snackText() const { return root->snackBar()->text(); }
};

} // namespace lumaret::test
