// Three chat controllers on the development relay whose open group's peer sessions run over real
// webrtcbin peers that gather on 127.0.0.1 only.

#include "e2e/dev_relay.h"
#include "e2e/mesh_installation.h"
#include "support/task_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace lumaret::test {
namespace {

class MeshControllersOnRelay : public DevRelayTest {
protected:
    // A, B and C online, in one new group that each has open. `beforeJoining` runs once the group
    // exists and before anyone else is in it (for faults narrowed to the group).
    void openGroupOnAll(const std::function<void(const Group&)>& beforeJoining = {}) {
        ChatController& owner = a.start(relay);
        ChatController& second = b.start(relay);
        ChatController& third = c.start(relay);
        ASSERT_TRUE(waitUntil([&] { return owner.online && second.online && third.online; }, 30000))
            << owner.notice.value_or("") << second.notice.value_or("") << third.notice.value_or("");

        group = runTask(owner.createGroup("网状"), 15000);
        if (beforeJoining) {
            beforeJoining(group);
        }
        runTask(owner.openGroup(group), 15000);
        const Invite invite = runTask(owner.createInvite(group), 15000);
        const Group joinedB = runTask(second.join(second.parseInvite(invite.encodeCompact())), 15000);
        const Group joinedC = runTask(third.join(third.parseInvite(invite.encodeCompact())), 15000);
        runTask(second.openGroup(joinedB), 15000);
        runTask(third.openGroup(joinedC), 15000);
    }

    // Each controller opened its group with a session; members it had not heard of yet are looked
    // up when the relay announces them, and all three authenticate each other.
    void waitForFullMesh() {
        ASSERT_TRUE(waitUntil(
            [&] { return a.meshAuthenticated(2) && b.meshAuthenticated(2) && c.meshAuthenticated(2); },
            90000))
            << "A: " << a.status() << ", B: " << b.status() << ", C: " << c.status();
    }

    // The ID of the sender's message once its own list shows it: a send returns as soon as the
    // message is queued, before the list is read again; empty when it never shows.
    static std::string messageIdOf(const ChatController& sender, const std::string& text) {
        std::string messageId;
        waitUntil(
            [&] {
                for (const ChatMessage& message : sender.messages) {
                    messageId = message.text == text ? message.envelope.messageId : messageId;
                }
                return !messageId.empty();
            },
            30000);
        return messageId;
    }

    MeshInstallation a;
    MeshInstallation b;
    MeshInstallation c;
    Group group;
};

TEST_F(MeshControllersOnRelay, ATextGoesThroughTheMeshFirstAndEndsAsOneStoredRow) {
    ASSERT_NO_FATAL_FAILURE(openGroupOnAll());
    ASSERT_NO_FATAL_FAILURE(waitForFullMesh());
    ChatController& second = *b.controller;
    EXPECT_TRUE(a.controller->connectionReport.signalingConnected);

    // The relay's nudge about a new message only schedules a sync behind a debounce on the fake
    // timers, so nothing but the mesh can bring the text before the syncs below.
    const std::string text = "经由网状";
    runTask(second.send(text), 15000);
    ASSERT_TRUE(waitUntil([&] { return a.shown(text) == 1 && c.shown(text) == 1; }, 30000));
    const std::string messageId = messageIdOf(second, text);
    ASSERT_FALSE(messageId.empty());
    for (MeshInstallation* receiver : {&a, &c}) {
        const auto rows = receiver->rows(messageId);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].state, message_state::kP2p);
    }

    // Once the relay holds it, the relay's copy turns the same row "stored", with its number.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto rows = b.rows(messageId);
            return rows.size() == 1 && rows[0].state == message_state::kStored;
        },
        30000));
    const std::optional<std::int64_t> seq = b.rows(messageId)[0].seq;
    ASSERT_TRUE(seq.has_value());
    for (MeshInstallation* receiver : {&a, &c}) {
        runTask(receiver->controller->syncActive(), 15000);
        const auto rows = receiver->rows(messageId);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].state, message_state::kStored);
        EXPECT_EQ(rows[0].seq, seq);
        EXPECT_EQ(receiver->shown(text), 1);
    }
}

TEST_F(MeshControllersOnRelay, APeerThatVanishesIsDroppedAndTheMeshFormsAgainWhenItReturns) {
    ASSERT_NO_FATAL_FAILURE(openGroupOnAll());
    ASSERT_NO_FATAL_FAILURE(waitForFullMesh());
    const std::string vanished = c.controller->identity->deviceId;
    const std::shared_ptr<RtcSession> oldSession = c.session;

    // C quits without waiting for its session: its channels close and its signalling socket goes,
    // and A and B each keep only the other.
    c.quit();
    ASSERT_TRUE(waitUntil([&] { return oldSession->stopped(); }, 30000));
    const auto keptOnlyTheOther = [&](const MeshInstallation& node) {
        const auto ids = node.session->peerIds();
        return node.meshAuthenticated(1) && std::find(ids.begin(), ids.end(), vanished) == ids.end();
    };
    ASSERT_TRUE(waitUntil([&] { return keptOnlyTheOther(a) && keptOnlyTheOther(b); }, 60000))
        << "A: " << a.status() << ", B: " << b.status();

    // C starts again on the same installation and opens the group: a new session, and all three
    // are connected again.
    ChatController& third = c.restart(relay);
    ASSERT_TRUE(waitUntil([&] { return third.online; }, 30000)) << third.notice.value_or("");
    std::optional<Group> stored;
    for (const Group& known : third.groups) {
        stored = known.groupId == group.groupId ? std::optional<Group>(known) : stored;
    }
    ASSERT_TRUE(stored.has_value());
    runTask(third.openGroup(*stored), 15000);
    ASSERT_TRUE(waitUntil([&] { return c.session && c.session != oldSession; }, 30000));
    ASSERT_NO_FATAL_FAILURE(waitForFullMesh());

    // The syncs are held behind the fake timers, so the text can only come through the new mesh.
    const std::string text = "重新连上";
    runTask(a.controller->send(text), 15000);
    ASSERT_TRUE(waitUntil([&] { return c.shown(text) == 1 && b.shown(text) == 1; }, 30000));
    const auto rows = c.rows(messageIdOf(*a.controller, text));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, message_state::kP2p);
}

TEST_F(MeshControllersOnRelay, ARelayThatStopsRelayingSignalsLeavesTextsArrivingThroughSync) {
    ASSERT_NO_FATAL_FAILURE(openGroupOnAll([&](const Group& created) {
        installFault(relay, Json{{"route", "signal"}, {"groupId", created.groupId}, {"drop", true}});
    }));
    // Every device is on the group's signalling socket and has started offering.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (MeshInstallation* node : {&a, &b, &c}) {
                if (!node->session || !node->session->signallingOpen()) {
                    return false;
                }
            }
            return a.session->report().connecting + b.session->report().connecting +
                       c.session->report().connecting >=
                   2;
        },
        30000))
        << "A: " << a.status() << ", B: " << b.status() << ", C: " << c.status();

    const std::vector<std::string> texts = {"没有网状一", "没有网状二"};
    for (const std::string& text : texts) {
        runTask(b.controller->send(text), 15000);
    }
    for (const std::string& text : texts) {
        const std::string messageId = messageIdOf(*b.controller, text);
        ASSERT_FALSE(messageId.empty());
        EXPECT_TRUE(waitUntil(
            [&] {
                const auto sent = b.rows(messageId);
                return sent.size() == 1 && sent[0].state == message_state::kStored;
            },
            30000))
            << text;
    }
    for (MeshInstallation* receiver : {&a, &c}) {
        runTask(receiver->controller->syncActive(), 15000);
        for (const std::string& text : texts) {
            EXPECT_EQ(receiver->shown(text), 1) << text;
            const auto rows = receiver->rows(messageIdOf(*b.controller, text));
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].state, message_state::kStored);
            EXPECT_TRUE(rows[0].seq.has_value());
        }
        const ConnectionReport report = receiver->session->report();
        EXPECT_TRUE(report.signalingConnected);
        EXPECT_EQ(report.direct + report.relay, 0);
    }
}

} // namespace
} // namespace lumaret::test
