#include "engine/chat_group_fixture.h"

#include "core/reaction_emoji.h"

#include <functional>
#include <vector>

namespace lumaret::test {
namespace {

using Change = ChatController::Change;
using Changes = ChatController::Changes;

// An open group whose peer session is a stand-in keeping the controller's callbacks, so a test can
// speak as the session; every notification's kinds are recorded.
class ChatChangesTest : public ChatGroupFixture {
protected:
    ChatChangesTest() {
        peerSessionFactory = [this](std::shared_ptr<ApiClient>, Group, RtcSessionCallbacks callbacks) {
            sessions.push_back(std::move(callbacks));
            return PeerSession{nullptr, []() -> QCoro::Task<> { co_return; }};
        };
    }

    ~ChatChangesTest() override { controller.reset(); }

    void openWithSession() {
        openGroup();
        ASSERT_FALSE(HasFatalFailure());
        for (const Member& member : listedMembers) {
            controller->members[member.deviceId] = member;
        }
        run(ChatControllerProbe::connectRtc(*controller, group));
        ASSERT_EQ(sessions.size(), 1u);
        QObject::connect(controller.get(), &ChatController::changed, &listening,
                         [this](Changes kinds) { heard.push_back(kinds); });
    }

    Envelope peerText(const std::string& text) {
        return crypto.encrypt(group.groupId, key.view(), other, group.keyEpoch, crypto.uuidV4(),
                              "临时·ABCDEF", text);
    }

    Envelope peerReaction(const std::string& target) {
        Json payload{{"type", "reaction"}, {"targetMessageId", target}};
        const Json fields = ReactionEmoji::payloadFields("👍");
        for (const auto& [name, value] : fields.items()) {
            payload[name] = value;
        }
        payload["counter"] = 1;
        payload["createdAt"] = clock->wallMs();
        return crypto.encryptPayload(group.groupId, key.view(), other, group.keyEpoch, crypto.uuidV4(),
                                     payload);
    }

    std::vector<RtcSessionCallbacks> sessions;
    QObject listening;
    std::vector<Changes> heard;
};

// Each engine event notifies once, with the kinds of what it changed and no others: a listener
// that shows other kinds is not woken.
TEST_F(ChatChangesTest, EachEventNotifiesOnceWithTheKindsItChanged) {
    openWithSession();
    ASSERT_FALSE(HasFatalFailure());
    const Envelope first = peerText("第一条");
    struct Case {
        const char* name;
        std::function<void()> event;
        Changes kinds;
    };
    const Case cases[] = {
        {"message arrives from a peer", [&] { run(sessions[0].onEnvelope(first)); }, Change::Messages},
        {"reaction arrives from a peer", [&] { run(sessions[0].onEnvelope(peerReaction(first.messageId))); },
         Change::Messages},
        {"peers report",
         [&] {
             ConnectionReport report = ConnectionReport::initial();
             report.signalingConnected = true;
             sessions[0].onReport(report);
         },
         Change::Peers},
        {"alias rotation limit changes", [&] { run(controller->setAliasRotationLimit(10)); },
         Change::Identity | Change::ActiveGroup},
        {"one-entry sync page arrives",
         [&] {
             relay.stored.push_back(relayEntry(other, "云端的一条", 1));
             run(controller->syncActive());
         },
         Change::Connection | Change::Notice | Change::Messages},
        {"notice cleared", [&] { controller->clearError(); }, Change::Notice},
        {"connection drops and its notice is set", [&] { sessions[0].onConnectionLost(); },
         Change::Connection | Change::Notice | Change::Peers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        c.event();
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0], c.kinds);
    }
    EXPECT_EQ(controller->messages.size(), 2u);
    EXPECT_EQ(controller->notice, std::optional<std::string>(kStatusRetrying));
}

} // namespace
} // namespace lumaret::test
