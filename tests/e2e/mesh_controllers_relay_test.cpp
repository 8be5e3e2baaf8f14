// Three chat controllers on the development relay whose open group's peer sessions run over real
// webrtcbin peers that gather on 127.0.0.1 only.

#include "e2e/dev_relay.h"
#include "e2e/mesh_installation.h"
#include "support/task_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaret::test {
namespace {

class MeshControllersOnRelay : public DevRelayTest {
protected:
    MeshInstallation a;
    MeshInstallation b;
    MeshInstallation c;
};

TEST_F(MeshControllersOnRelay, ATextGoesThroughTheMeshFirstAndEndsAsOneStoredRow) {
    ChatController& owner = a.start(relay);
    ChatController& second = b.start(relay);
    ChatController& third = c.start(relay);
    ASSERT_TRUE(waitUntil([&] { return owner.online && second.online && third.online; }, 30000))
        << owner.notice.value_or("") << second.notice.value_or("") << third.notice.value_or("");

    const Group created = runTask(owner.createGroup("网状"), 15000);
    runTask(owner.openGroup(created), 15000);
    const Invite invite = runTask(owner.createInvite(created), 15000);
    const Group joinedB = runTask(second.join(second.parseInvite(invite.encodeCompact())), 15000);
    const Group joinedC = runTask(third.join(third.parseInvite(invite.encodeCompact())), 15000);
    runTask(second.openGroup(joinedB), 15000);
    runTask(third.openGroup(joinedC), 15000);

    // Each controller opened its group with a session; members it had not heard of yet are looked
    // up when the relay announces them, and all three authenticate each other.
    ASSERT_TRUE(waitUntil(
        [&] { return a.meshAuthenticated(2) && b.meshAuthenticated(2) && c.meshAuthenticated(2); }, 90000))
        << "A: " << a.status() << ", B: " << b.status() << ", C: " << c.status();
    EXPECT_TRUE(owner.connectionReport.signalingConnected);

    // The relay's nudge about a new message only schedules a sync behind a debounce on the fake
    // timers, so nothing but the mesh can bring the text before the syncs below.
    const std::string text = "经由网状";
    runTask(second.send(text), 15000);
    ASSERT_TRUE(waitUntil([&] { return a.shown(text) == 1 && c.shown(text) == 1; }, 30000));
    std::string messageId;
    for (const ChatMessage& message : second.messages) {
        messageId = message.text == text ? message.envelope.messageId : messageId;
    }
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

} // namespace
} // namespace lumaret::test
