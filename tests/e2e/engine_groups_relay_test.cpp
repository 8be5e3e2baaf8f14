/*
 * Runs group scenarios end to end against the development relay: creating a group, inviting and
 * joining, handing keys over, and rotating the group key. Each test starts controllers through the
 * fixture's installations, drives their tasks to completion with runTask, and checks both the
 * controller's in-memory state and its store. Faults installed on the relay fail one request or
 * swap in a reply body, so the tests can check that a refused rotation is resent and that forged
 * listings leave everything as it was. The last test uses mesh installations, whose signalling
 * sockets are really connected while a rotation runs.
 */
#include "engine/chat_controller.h"

#include "core/async/fake_timer_factory.h"
#include "core/base64.h"

#include "e2e/controller_on_relay.h"
#include "e2e/dev_relay.h"
#include "e2e/mesh_installation.h"
#include "e2e/relay_installation.h"
#include "engine/controller_probe.h"
#include "support/failure_message.h"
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

// Two installations on the relay that DevRelayTest provides; each test starts the ones it needs,
// with a as the owner and b as the member.
class GroupsOnRelay : public DevRelayTest {
protected:
    Installation a;
    Installation b;
};

TEST_F(GroupsOnRelay, InvitedMemberJoinsAndFollowsARotation) {
    ChatController& owner = a.start(relay);
    ChatController& member = b.start(relay);
    ASSERT_TRUE(owner.online && member.online);

    const Group created = runTask(owner.createGroup("端到端"));
    EXPECT_EQ(created.ownerId, owner.identity->deviceId);
    a.open(created);
    EXPECT_TRUE(owner.isOwner());
    const Invite invite = runTask(owner.createInvite(created));

    // The member reads the invite back from its compact encoding, so that encoding must keep the
    // group ID and the server.
    const Invite parsed = member.parseInvite(invite.encodeCompact());
    EXPECT_EQ(parsed.groupId, created.groupId);
    EXPECT_EQ(parsed.server, member.server);
    const Group joined = runTask(member.join(parsed));
    EXPECT_EQ(joined.groupId, created.groupId);
    // Equal stored keys show that joining gave the member the same epoch-1 key the owner holds.
    EXPECT_EQ(b.key(joined), a.key(created));
    EXPECT_TRUE(member.canSendToGroup(joined));
    b.open(joined);
    EXPECT_FALSE(member.isOwner());
    EXPECT_TRUE(member.members.contains(owner.identity->deviceId));

    // The owner hands the current key to the newcomer through the relay.
    runTask(owner.grantPendingKeys());
    // Asks the relay directly, to show that the grant left a key wrapped for the member's device.
    const Json keys = run(member.api->request("GET", "/v1/groups/" + created.groupId + "/keys"));
    ASSERT_FALSE(keys.at("wrappedKey").is_null());
    EXPECT_EQ(keys.at("wrappedKey").at("recipientId"), member.identity->deviceId);

    // The rotation moves the group from epoch 1 to 2. The new key must differ from the epoch-1
    // key, and the pending-rotation record must be cleared once the rotation succeeds.
    runTask(owner.rekeyActiveGroup());
    ASSERT_TRUE(owner.activeGroup);
    EXPECT_EQ(owner.activeGroup->keyEpoch, 2);
    const std::optional<Bytes> rotated = a.key(*owner.activeGroup);
    ASSERT_TRUE(rotated);
    EXPECT_NE(rotated, a.key(created, 1));
    EXPECT_FALSE(owner.store->readState(pendingRekeyName(created.storageId())));

    // The member picks up the rotation through its own grantPendingKeys call, which leaves it on
    // epoch 2 with the owner's new key.
    runTask(member.grantPendingKeys());
    ASSERT_TRUE(member.activeGroup);
    EXPECT_EQ(member.activeGroup->keyEpoch, 2);
    EXPECT_EQ(b.key(*member.activeGroup), rotated);
    EXPECT_TRUE(member.canSendToGroup(*member.activeGroup));
}

TEST_F(GroupsOnRelay, RotationRefusedOnceIsResentWithTheSameBody) {
    ChatController& owner = a.start(relay);
    const Group created = runTask(owner.createGroup("轮换"));
    a.open(created);
    // With count 1, only the owner's next rekey request gets the 503. The controller raises it as
    // an ApiException that carries the relay's message.
    installFault(relay, Json{{"route", "rekey"},
                             {"deviceId", owner.identity->deviceId},
                             {"count", 1},
                             {"status", 503},
                             {"error", {{"code", "maintenance"}, {"message", "服务维护中"}}}});
    auto failed = runFailure<ApiException>(owner.rekeyActiveGroup());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message(), "服务维护中");
    const std::string name = pendingRekeyName(created.storageId());
    // The failed attempt leaves its request body stored under this name. The second
    // rekeyActiveGroup sends that body again and clears the record when it succeeds.
    const std::optional<Json> pending = owner.store->readState(name);
    ASSERT_TRUE(pending);

    runTask(owner.rekeyActiveGroup());
    EXPECT_EQ(owner.activeGroup->keyEpoch, 2);
    EXPECT_FALSE(owner.store->readState(name));
    // The relay keeps the applied body per rotation ID and accepts a repeat only when it is the
    // same: the rotation it applied is the one stored before the first attempt failed.
    const Json again = run(owner.api->request("POST", "/v1/groups/" + created.groupId + "/rekey", *pending));
    // Posting the stored body once more returns the same rotation ID and stays at epoch 2 rather
    // than rotating again.
    EXPECT_EQ(again.at("rotationId"), pending->at("rotationId"));
    EXPECT_EQ(again.at("keyEpoch"), 2);
}

TEST_F(GroupsOnRelay, HostileListingsStopTheRefreshAndChangeNothing) {
    ChatController& owner = a.start(relay);
    const Group created = runTask(owner.createGroup("防护"));
    a.open(created);
    runTask(owner.rekeyActiveGroup());
    const Group current = *owner.activeGroup;
    ASSERT_EQ(current.keyEpoch, 2);
    const std::vector<Member> members = owner.store->members(current);
    ASSERT_FALSE(members.empty());
    // The relay's own listing after the rotation is the template for both forgeries, so each one
    // differs from it in a single field.
    const Json genuine = run(owner.api->request("GET", "/v1/groups/" + created.groupId));

    Json forged = genuine;
    // Gives the first listed member the public key of a freshly made identity, so that member's
    // device ID no longer matches its key.
    forged["members"][0]["publicKey"] = CryptoService().identity().publicKey;
    Json rolledBack = genuine;
    // Claims epoch 1 while the owner already holds epoch 2.
    rolledBack["keyEpoch"] = 1;
    struct Case {
        const char* label;
        Json body;
        const char* message;
    };
    for (const Case& c : {Case{"device ID not matching its key", forged, "群成员身份无效"},
                          Case{"lower key epoch", rolledBack, "群密钥版本发生回退，已停止同步"}}) {
        SCOPED_TRACE(c.label);
        // Each case replaces the body of the owner's next group.get once. grantPendingKeys reads
        // that listing and must stop with a FormatError.
        installFault(relay, Json{{"route", "group.get"},
                                 {"deviceId", owner.identity->deviceId},
                                 {"groupId", created.groupId},
                                 {"count", 1},
                                 {"body", c.body}});
        auto refused = runFailure<FormatError>(owner.grantPendingKeys());
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->message(), c.message);
        // After the refusal, the stored members, the single stored group, the active epoch and the
        // key are all unchanged, and sending is still allowed.
        EXPECT_EQ(owner.store->members(current), members);
        const std::vector<Group> stored = owner.store->groups(owner.server);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].keyEpoch, 2);
        EXPECT_EQ(owner.activeGroup->keyEpoch, 2);
        EXPECT_TRUE(a.key(current).has_value());
        EXPECT_TRUE(owner.canSendToGroup(current));
    }
}

TEST_F(GroupsOnRelay, ARotationLeavesOutDevicesTheRelayDoesNotList) {
    ChatController& owner = a.start(relay);
    const Group created = runTask(owner.createGroup("离开"));
    a.open(created);
    // The row of a device that is no longer listed stays in the local store for display.
    const CryptoService crypto;
    const Identity gone = crypto.identity();
    // This member is saved only locally, so the relay's listing never names it.
    Member left;
    left.deviceId = gone.deviceId;
    left.publicKey = gone.publicKey;
    left.displayName = "临时·GONE01";
    left.encryptionPublicKey = crypto.encryptionIdentity().encryptionPublicKey;
    left.clientBuild = 7;
    left.protocolVersion = 2;
    left.privacyEpoch = 2;
    owner.store->saveMembers(created, {left}, owner.identity->deviceId);

    // The rotation succeeds even though the local store lists a device the relay does not, and
    // that stored row is kept afterwards.
    runTask(owner.rekeyActiveGroup());
    ASSERT_TRUE(owner.activeGroup);
    EXPECT_EQ(owner.activeGroup->keyEpoch, 2);
    EXPECT_TRUE(owner.canSendToGroup(*owner.activeGroup));
    EXPECT_FALSE(owner.store->readState(pendingRekeyName(created.storageId())));
    const std::vector<Member> stored = owner.store->members(created);
    EXPECT_TRUE(std::any_of(stored.begin(), stored.end(),
                            [&](const Member& m) { return m.deviceId == gone.deviceId; }));
}

// The relay's notice of the new keys drops every signalling socket of the group, the owner's too,
// while the rotation's reply is on its way.
TEST_F(GroupsOnRelay, ARotationEndsInTheNewEpochThoughItsKeyNoticeDropsTheSocket) {
    MeshInstallation owning;
    MeshInstallation joining;
    ChatController& owner = owning.start(relay);
    ChatController& member = joining.start(relay);
    // Mesh installations connect real sockets, so the waits run on real time with long limits.
    ASSERT_TRUE(waitUntil([&] { return owner.online && member.online; }, 30000));
    const Group created = runTask(owner.createGroup("换钥"), 15000);
    runTask(owner.openGroup(created), 15000);
    const Invite invite = runTask(owner.createInvite(created), 15000);
    const Group joined = runTask(member.join(member.parseInvite(invite.encodeCompact())), 15000);
    runTask(member.openGroup(joined), 15000);
    ASSERT_TRUE(waitUntil(
        [&] {
            return owner.connectionReport.signalingConnected && member.connectionReport.signalingConnected;
        },
        60000));

    std::vector<std::string> ownerNotices;
    // Records every notice the owner shows during the rotation; any notice would mean the dropped
    // socket surfaced as an error.
    const auto watching = QObject::connect(&owner, &ChatController::changed, [&] {
        if (owner.notice) {
            ownerNotices.push_back(*owner.notice);
        }
    });
    // kNoFailure means the rotation task finished without throwing an Error.
    EXPECT_EQ(taskFailureMessage<Error>(owner.rekeyActiveGroup()), kNoFailure);
    ASSERT_TRUE(owner.activeGroup);
    EXPECT_EQ(owner.activeGroup->keyEpoch, 2);
    EXPECT_TRUE(owner.canSendToGroup(*owner.activeGroup));
    EXPECT_FALSE(owner.store->readState(pendingRekeyName(created.storageId())));

    // The drop was the rotation's own doing: the owner is shown no failure, and its signalling comes
    // back under the new epoch without waiting for a retry (no fake timer is moved here).
    EXPECT_TRUE(waitUntil([&] { return owner.connectionReport.signalingConnected; }, 30000))
        << owner.connectionReport.summary;
    QObject::disconnect(watching);
    // gtest evaluates the streamed message only when the check fails, so front() is only read when
    // the list is not empty.
    EXPECT_TRUE(ownerNotices.empty()) << ownerNotices.front();
    EXPECT_TRUE(owner.online);

    // Once the dropped connection is torn down, the next rotation makes a key of its own.
    ASSERT_TRUE(waitUntil([&] { return owner.runningTasks() == 0; }, 30000));
    runTask(owner.rekeyActiveGroup(), 30000);
    EXPECT_EQ(owner.activeGroup->keyEpoch, 3);
    EXPECT_TRUE(owner.canSendToGroup(*owner.activeGroup));
}

} // namespace
