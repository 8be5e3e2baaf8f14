#include "engine/chat_group_fixture.h"

#include "voice/voice_dsp.h"

namespace lumaret::test {
namespace {

// The open group moves to a new key epoch while work started under the old one is still waiting.
class KeyEpochChange : public ChatGroupFixture {
protected:
    // The service lists the group at `epoch`, whose key this device already holds; a member
    // refresh adopts it.
    void moveToEpoch(std::int64_t epoch) {
        group.keyEpoch = epoch;
        run(controller->store->saveKey(group, nextKey.clone()));
        run(ChatControllerProbe::refreshMembers(*controller, group));
        ASSERT_TRUE(controller->activeGroup);
        ASSERT_EQ(controller->activeGroup->keyEpoch, epoch);
        ASSERT_TRUE(controller->canSendToGroup(*controller->activeGroup));
    }

    static SecretBytes voice(float level) { return encodeVoiceWav(std::vector<float>(8000, level)); }

    SecretBytes nextKey = crypto.randomKey();
};

TEST_F(KeyEpochChange, AMediaRetryArmedBeforeTheChangeSendsUnderTheNewEpoch) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    relay.mediaFailure = std::make_pair(507, std::string("media_storage_full"));
    run(controller->sendVoice(voice(0.25f).view()));
    ASSERT_TRUE(waitUntil([&] { return ChatControllerProbe::mediaRetryPending(*controller, group); }, 10000));

    moveToEpoch(2);
    ASSERT_FALSE(HasFatalFailure());
    // Queued under the new epoch; it waits for the retry armed before the change.
    ASSERT_TRUE(sendUntilShown(controller->sendVoice(voice(-0.25f).view()), 2));
    const std::string id = controller->messages.back().envelope.messageId;
    ASSERT_EQ(controller->messages.back().envelope.keyEpoch, 2);
    ASSERT_EQ(relay.uploadTimes.size(), 1u);
    controller->clearError();

    // When the retry comes it tries the new message's upload (the store is still full) instead of
    // refusing the group as unable to send.
    ASSERT_TRUE(advanceUntil([&] { return controller->notice.has_value(); }, 60));
    EXPECT_EQ(controller->notice,
              "群语音存储空间已满，文字仍可发送；语音保留在待发队列，其他消息可以继续发送");
    EXPECT_EQ(relay.uploadTimes.size(), 2u);
    EXPECT_TRUE(controller->online);
    EXPECT_EQ(rowsById()[id].state, "pending");
}

} // namespace
} // namespace lumaret::test
