/*
 * Drives a real ChatController against the development relay. It covers start-up and registration,
 * participation tickets, sending and syncing texts, a stored policy floor that blocks before any
 * signed request, recovery after an injected 503, and disposal while the relay delays a reply.
 * Before each controller is built, the fixture seeds the keychain with an identity seed and
 * connection settings, and it attaches witnesses to every controller it makes. It reads the
 * relay's request log, filtered by the device ID derived from the seed, to check what this device
 * sent. Retries move only when the fake timers are advanced.
 */
#include "engine/chat_controller.h"

#include "core/async/fake_timer_factory.h"
#include "core/async/spawn.h"
#include "core/base64.h"

#include "e2e/controller_on_relay.h"
#include "e2e/dev_relay.h"
#include "engine/controller_probe.h"
#include "support/change_kinds_witness.h"
#include "support/display_witness.h"
#include "support/memory_secure_store.h"
#include "support/run_task.h"
#include "support/task_helpers.h"

#include <QDateTime>
#include <QFile>
#include <QNetworkProxy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace lumaret;
using namespace lumaret::test;

namespace {

// A real controller on the development relay: its own keychain, database and identity, a fake
// clock that starts at the real time (the relay checks request timestamps) and fake timers.
class ControllerOnRelay : public DevRelayTest {
protected:
    void SetUp() override {
        DevRelayTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // Storing the seed makes the controller's identity the one deviceId() derives, which log
        // filtering and fault rules key on.
        keychain->setText(secure_names::kIdentitySeed, b64(seed));
        keychain->setText(secure_names::kConnectionSettings,
                          compactJson(Json{{"v", 1}, {"server", relay.baseUrl}, {"code", relay.accessCode}}));
    }

    void TearDown() override {
        // The controller is disposed before it is destroyed, and events are drained afterwards so
        // nothing queued in this test runs later.
        if (controller) {
            controller->dispose();
            controller.reset();
        }
        drainEvents();
    }

    std::unique_ptr<ChatController> makeController() {
        ChatControllerOptions options =
            relayControllerOptions(relay, clock, timers, keychain, directory, messenger);
        auto made = std::make_unique<ChatController>(std::move(options));
        witnesses.push_back(std::make_unique<ChangeKindsWitness>(*made));
        // This witness reads secrets from the same keychain and the list the probe reports as
        // built for this controller.
        displayWitnesses.push_back(std::make_unique<DisplayWitness>(
            *made, [secrets = keychain](const std::string& name) { return secrets->text(name); },
            [shown = made.get()] { return ChatControllerProbe::listBuilt(*shown); }));
        return made;
    }
    std::vector<std::unique_ptr<ChangeKindsWitness>> witnesses;
    std::vector<std::unique_ptr<DisplayWitness>> displayWitnesses;

    // Recomputed from the seed on each call, giving the same ID the controller derives.
    std::string deviceId() const { return CryptoService().identity(ByteView(seed)).deviceId; }

    // Log entries after `since` that carry this device's ID.
    std::vector<Json> ownLogEntries(std::int64_t since) const {
        std::vector<Json> own;
        const Json log = relayControl(relay, "GET", "/log?since=" + std::to_string(since));
        for (const Json& entry : log.at("entries")) {
            // Entries without a deviceId compare as an empty string and are skipped.
            if (entry.value("deviceId", std::string()) == deviceId()) {
                own.push_back(entry);
            }
        }
        return own;
    }
    // Reading from 0 returns the newest log ID, or 0 when the log is empty; tests take it before
    // building a controller so only their own entries count.
    std::int64_t lastLogId() const { return relayControl(relay, "GET", "/log?since=0").value("lastId", 0); }

    // A new 32-byte seed per test gives each test a device the relay has not seen.
    Bytes seed = CryptoService().randomBytes(32);
    QTemporaryDir directory;
    std::shared_ptr<MemorySecureStore> keychain = std::make_shared<MemorySecureStore>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(QDateTime::currentMSecsSinceEpoch());
    std::shared_ptr<FakeTimerFactory> timers = std::make_shared<FakeTimerFactory>(*clock);
    Messenger messenger;
    std::unique_ptr<ChatController> controller;
};

TEST_F(ControllerOnRelay, StartsRegistersAndGoesOnline) {
    // Taken before the controller exists, so every later entry belongs to this test.
    const std::int64_t since = lastLogId();
    controller = makeController();
    runTask(controller->initialize());
    ASSERT_TRUE(waitUntil([&] { return controller->online; }, 15000)) << controller->notice.value_or("");
    EXPECT_TRUE(controller->participationAllowed());
    const auto own = ownLogEntries(since);
    ASSERT_FALSE(own.empty());
    EXPECT_TRUE(std::any_of(own.begin(), own.end(), [](const Json& e) {
        // At least one device registration must have passed the relay's signature check.
        return e.value("route", "") == "devices" && e.value("verification", "") == "ok";
    }));
}

TEST_F(ControllerOnRelay, OwnTicketNeedsTheGroupKeyAndIsVerified) {
    controller = makeController();
    runTask(controller->initialize());
    ASSERT_TRUE(waitUntil([&] { return controller->online; }, 15000)) << controller->notice.value_or("");
    const std::string groupId = controller->crypto.uuidV4();
    // The group is created through the service client, not the controller, so the controller holds
    // no key for it yet.
    const Json created =
        run(controller->api->request("POST", "/v1/groups", Json{{"groupId", groupId}, {"name", "票据"}}));
    const Group group = Group::fromJson(created, controller->server);

    // Without the group key the relay refuses the ticket, with that code and message.
    auto refused = runFailure<ApiException>(ChatControllerProbe::fetchTicket(*controller, group));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), "group_key_upgrade_required");
    EXPECT_EQ(refused->message(), "本群需要群主更新群密钥后才能继续发送；原有记录保留。");

    // Once the key is held, the same fetch succeeds and the ticket names this device, group and
    // epoch.
    ChatControllerProbe::holdGroupKey(*controller, group);
    const ParticipationTicket ticket = run(ChatControllerProbe::fetchTicket(*controller, group));
    EXPECT_EQ(ticket.deviceId, controller->identity->deviceId);
    EXPECT_EQ(ticket.groupId, groupId);
    EXPECT_EQ(ticket.keyEpoch, group.keyEpoch);
    EXPECT_TRUE(controller->participationAllowed()) << "the ticket's policy is the one already verified";
}

TEST_F(ControllerOnRelay, SentTextsAreStoredInOrderAndSyncedBackOnce) {
    controller = makeController();
    runTask(controller->initialize());
    ASSERT_TRUE(waitUntil([&] { return controller->online; }, 15000)) << controller->notice.value_or("");
    const Json created = run(controller->api->request(
        "POST", "/v1/groups", Json{{"groupId", controller->crypto.uuidV4()}, {"name", "同步"}}));
    const Group group = Group::fromJson(created, controller->server);
    // Group, key and self as sole member are written to the store by hand so the controller can
    // send without an invitation.
    ASSERT_GT(group.keyEpoch, 0);
    controller->store->saveGroup(group);
    run(controller->store->saveKey(group, controller->crypto.randomKey()));
    Member self;
    self.deviceId = controller->identity->deviceId;
    self.publicKey = controller->identity->publicKey;
    self.displayName = controller->displayName;
    controller->store->saveMembers(group, {self}, self.deviceId);
    ChatControllerProbe::holdGroupKey(*controller, group);
    controller->activeGroup = group;
    // The last witness belongs to this controller, the one made last, and from here on it accepts
    // writes.
    witnesses.back()->acceptWrites();

    run(controller->send("第一条"));
    run(controller->send("第二条"));
    // An empty outbox means both texts reached the relay.
    ASSERT_TRUE(waitUntil([&] { return controller->store->outbox(group).empty(); }, 15000))
        << controller->notice.value_or("");
    run(controller->syncActive());
    // Exactly two messages after the sync shows the relay's copies did not duplicate the local
    // ones.
    ASSERT_EQ(controller->messages.size(), 2u);
    EXPECT_EQ(controller->messages[0].text, "第一条");
    EXPECT_EQ(controller->messages[1].text, "第二条");
    const auto rows = controller->store->messages(group);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].state, "stored");
    EXPECT_LT(rows[0].seq, rows[1].seq);
    // The cursor stops at the highest stored sequence.
    EXPECT_EQ(controller->store->cursor(group), rows[1].seq);
}

TEST_F(ControllerOnRelay, StoredFloorAboveThisBuildBlocksBeforeTheFirstSignedRequest) {
    {
        // The inner scope ends this store before the controller opens the same database folder.
        LocalStore local(keychain, directory.path().toStdString());
        local.open();
        local.writeState(
            kPolicyFloorState,
            Json{{"policyRevision", 1}, {"minClientBuild", 8}, {"protocolVersion", 2}, {"privacyEpoch", 2}});
    }
    const std::int64_t since = lastLogId();
    controller = makeController();
    runTask(controller->initialize());
    // The block is set during initialize, from the stored floor alone.
    ASSERT_TRUE(controller->policyBlock.has_value());
    EXPECT_FALSE(controller->policyBlock->retryable());
    // The reconnect pass fetches the relay's policy, which lies below the stored floor.
    ASSERT_TRUE(
        waitUntil([&] { return controller->notice.has_value() && !controller->policyRefreshing; }, 10000));
    EXPECT_EQ(controller->notice, "请更新露玛瑞后继续参与讨论。本机聊天记录和待发消息仍然保留。");
    EXPECT_FALSE(controller->policyBlock->retryable());
    // Looks for an unsigned client-policy fetch in the log since the start of this test.
    auto fetched = [&] {
        const Json log = relayControl(relay, "GET", "/log?since=" + std::to_string(since));
        for (const Json& entry : log.at("entries")) {
            if (entry.value("route", std::string()) == "client-policy" &&
                entry.value("verification", std::string()) == "unsigned") {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(waitUntil(fetched, 5000));
    // No logged request carries this device's ID, so nothing signed went out.
    EXPECT_TRUE(ownLogEntries(since).empty()) << "only unsigned policy fetches may reach the relay";
}

TEST_F(ControllerOnRelay, PassFailsWhileTheRelayIsDownAndTheRetryRecovers) {
    // Only the first registration from this device gets the 503, with code maintenance and the
    // message the notice should show.
    installFault(relay, Json{{"route", "devices"},
                             {"deviceId", deviceId()},
                             {"count", 1},
                             {"status", 503},
                             {"error", {{"code", "maintenance"}, {"message", "服务维护中"}}}});
    controller = makeController();
    runTask(controller->initialize());
    ASSERT_TRUE(
        waitUntil([&] { return controller->notice == std::optional<std::string>("服务维护中"); }, 15000))
        << controller->notice.value_or("");
    EXPECT_FALSE(controller->online);
    timers->advance(2999); // the first retry: 2 s plus at most 999 ms
    // After the retry the pass succeeds and the notice is cleared.
    ASSERT_TRUE(waitUntil([&] { return controller->online; }, 15000)) << controller->notice.value_or("");
    EXPECT_FALSE(controller->notice.has_value());
}

TEST_F(ControllerOnRelay, DisposeWhileTheRelayHoldsARequest) {
    installFault(relay,
                 Json{{"route", "devices"}, {"deviceId", deviceId()}, {"count", 1}, {"delayMs", 2000}});
    controller = makeController();
    runTask(controller->initialize());
    // Runs the event loop for half a second so the registration request is in flight.
    waitUntil([&] { return false; }, 500);
    int notifications = 0;
    // Connected just before dispose, so only changes signalled after it are counted.
    QObject::connect(controller.get(), &ChatController::changed, [&] { ++notifications; });
    const bool online = controller->online;
    controller->dispose();
    EXPECT_TRUE(waitUntil([&] { return controller->runningTasks() == 0; }, 5000));
    // The wait runs past the delayed reply, which must change neither online nor the notification
    // count.
    waitUntil([&] { return false; }, 2500); // past the relay's reply
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(controller->online, online);
    EXPECT_EQ(controller->runningTasks(), 0);
}

} // namespace
