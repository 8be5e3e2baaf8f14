#include "engine/chat_group_fixture.h"

#include "core/quick_reactions.h"
#include "core/reaction_emoji.h"
#include "voice/voice_dsp.h"

#include <QSemaphore>
#include <QThreadPool>

namespace lumaret::test {
namespace {

class ChatSendTest : public ChatGroupFixture {
protected:
    bool shownTextsAre(const std::vector<std::string>& texts) const { return shownTexts() == texts; }

    // The sender name each shown message carries, in display order.
    std::vector<std::string> senderNames() const {
        std::vector<std::string> names;
        for (const ChatMessage& message : controller->messages) {
            names.push_back(message.senderName.value_or(""));
        }
        return names;
    }
};

TEST_F(ChatSendTest, TemporaryIdChangesAfterTheConfiguredNumberOfMessages) {
    struct Case {
        std::int64_t limit;
        int messages;
        int distinctNames;
    };
    // Limit 1: a new ID for every message. Limit 10: the eleventh message is the first under a new ID.
    for (const Case c : {Case{1, 3, 3}, Case{10, 11, 2}}) {
        SCOPED_TRACE(c.limit);
        reopenFresh();
        ASSERT_FALSE(HasFatalFailure());
        run(controller->setAliasRotationLimit(c.limit));
        relay.refuse = true; // everything stays pending, in insertion order
        std::vector<std::string> shownBefore;
        for (int i = 0; i < c.messages; ++i) {
            shownBefore.push_back(controller->displayName);
            ASSERT_TRUE(
                sendUntilShown(controller->send("第" + std::to_string(i) + "条"), std::size_t(i) + 1));
        }
        const std::vector<std::string> names = senderNames();
        ASSERT_EQ(names.size(), std::size_t(c.messages));
        // The displayed name is always the one the next message goes out under.
        EXPECT_EQ(names, shownBefore);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), std::size_t(c.distinctNames));
        if (c.limit == 10) {
            EXPECT_EQ(std::set<std::string>(names.begin(), names.begin() + 10).size(), 1u);
            EXPECT_NE(names[10], names[9]);
        }
        // Own messages under an ID no longer in use are marked as such.
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(controller->messages[i].expiredAlias, names[i] != controller->displayName) << i;
        }
        EXPECT_EQ(controller->messages.back().expiredAlias, c.limit == 1);
    }
}

TEST_F(ChatSendTest, RefusedSendsStoreNothingAndKeepTheTemporaryId) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    const auto sealedBefore = controller->store->readAliasState();
    const std::string nameBefore = controller->displayName;

    const auto blank = runFailure<FormatError>(controller->send("   "));
    ASSERT_TRUE(blank.has_value());
    const auto limit = runFailure<FormatError>(controller->setAliasRotationLimit(20));
    ASSERT_TRUE(limit.has_value());
    EXPECT_STREQ(limit->what(), "仅支持每1、10或50条更换临时ID");
    const auto emoji = runFailure<FormatError>(controller->toggleReaction("x", "not-an-emoji"));
    ASSERT_TRUE(emoji.has_value());
    EXPECT_STREQ(emoji->what(), "不支持这个表情");
    const auto voice = runFailure<Error>(controller->sendVoice(asBytes(std::string("not a wav file"))));
    ASSERT_TRUE(voice.has_value());
    // Within the byte limit of a text, but control characters are escaped sixfold when sealed:
    // the envelope would pass the record's length limit.
    const auto sealedTooLong = runFailure<FormatError>(controller->send(std::string(1600, '\x01')));
    ASSERT_TRUE(sealedTooLong.has_value());
    EXPECT_STREQ(sealedTooLong->what(), "消息长度无效");

    EXPECT_EQ(controller->store->readAliasState(), sealedBefore);
    EXPECT_EQ(controller->displayName, nameBefore);
    EXPECT_TRUE(controller->store->messages(group).empty());
    EXPECT_TRUE(controller->store->outbox(group).empty());
}

TEST_F(ChatSendTest, AQueuedMessageIsSentEvenWhenShowingItFails) {
    auto flaky = std::make_shared<KeychainWithTroubledReads>();
    keychain = flaky;
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    // The send reads the group key once before queueing; the display reload reads it next.
    flaky->trouble = KeychainWithTroubledReads::Trouble::Fail;
    flaky->troubledName = LocalStore::_keyName(group);
    flaky->goodReadsLeft = 1;
    flaky->troubledReads = 1;

    run(controller->send("已经入队"));
    EXPECT_TRUE(
        waitUntil([&] { return controller->notice == "网络或本机存储暂时不可用，请稍后重试"; }, 10000))
        << controller->notice.value_or("");
    EXPECT_EQ(flaky->troubledReads, 0) << "the reload never read the key";
    // The message goes out as any other, and shows once the list is read again.
    ASSERT_TRUE(waitUntil([&] { return relay.stored.size() == 1; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return shownTextsAre({"已经入队"}); }, 10000));
    EXPECT_EQ(relay.posts.size(), 1u);
}

// Showing a queued message waits for the display load, which may be held up (here by the group
// key it reads); the message goes out meanwhile: the send ends and the outbox flush runs.
TEST_F(ChatSendTest, AQueuedMessageGoesOutWhileTheListIsStillLoading) {
    auto holding = std::make_shared<KeychainWithTroubledReads>();
    keychain = holding;
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    // The send reads the group key once before queueing; every read after it is held.
    holding->troubledName = LocalStore::_keyName(group);
    holding->goodReadsLeft = 1;
    holding->troubledReads = -1;

    PendingResult<void> sending = start(controller->send("不等显示"));
    EXPECT_TRUE(waitUntil([&] { return sending.isDone(); }, 5000)) << "the send waited for the list";
    EXPECT_TRUE(ChatControllerProbe::flushRunning(*controller)) << "the outbox flush did not start";
    EXPECT_TRUE(controller->messages.empty());
    holding->released.complete();
    ASSERT_TRUE(waitUntil([&] { return sending.isDone() && relay.stored.size() == 1; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return shownTextsAre({"不等显示"}); }, 10000));
}

TEST_F(ChatSendTest, AVoiceSendCutShortByClosingTheControllerLeavesNoPreparedFile) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<float> samples(8000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>((i % 50) / 100.0 - 0.25);
    }
    const SecretBytes wav = encodeVoiceWav(samples);
    const QString pending = directory.filePath("media/voice-v1/pending");
    const auto pendingFiles = [&] { return QDir(pending).entryList(QDir::Files | QDir::NoDotAndDotDot); };

    // Every pool thread waits, so the encrypted file is written only after the controller is gone.
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    auto gate = std::make_shared<QSemaphore>();
    for (int i = 0; i < threads; ++i) {
        pool->start([gate] { gate->acquire(); });
    }
    PendingResult<void> sending = start(controller->sendVoice(wav.view()));
    drainEvents();
    const bool waitedForTheFile = !sending.isDone();
    controller->dispose();
    controller.reset();
    gate->release(threads);
    ASSERT_TRUE(waitedForTheFile);
    ASSERT_TRUE(waitUntil([&] { return sending.isDone(); }));
    // The file was written once the pool ran again, and removed again since nothing queued it.
    pool->waitForDone();
    drainEvents();
    EXPECT_TRUE(pendingFiles().isEmpty()) << pendingFiles().join(", ").toStdString();
}

TEST_F(ChatSendTest, EachSendReadsTheStoredTemporaryIdStateFirst) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    run(controller->send("先来一条"));
    // Another writer (a second copy of the program) stores its own state.
    const auto state = AliasRotationState{TemporaryId::generate(), 1, 0, 1};
    controller->store->updateAliasState(
        controller->store->readAliasState(),
        controller->crypto.sealAliasState(*controller->identity, state.toJson()),
        controller->identity->deviceId);
    // The send reads the new state first, so it goes out under the other writer's ID.
    ASSERT_TRUE(sendUntilShown(controller->send("再来一条"), 2));
    EXPECT_EQ(controller->messages.back().senderName, state.alias);
}

TEST_F(ChatSendTest, ReactionsAreSetChangedAndWithdrawnAndSummarised) {
    openGroup();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(sendUntilShown(controller->send("投票"), 1));
    const std::string target = controller->messages.at(0).envelope.messageId;
    const std::string thumbs(kQuickReactions[0]);
    const std::string heart(kQuickReactions[1]);

    // Another member already likes it.
    const Envelope theirs = crypto.encryptPayload(group.groupId, key.view(), other, 1, crypto.uuidV4(), [&] {
        Json payload{{"type", "reaction"}, {"targetMessageId", target}};
        const Json fields = ReactionEmoji::payloadFields(thumbs);
        for (const auto& [name, value] : fields.items()) {
            payload[name] = value;
        }
        payload["counter"] = 1;
        payload["createdAt"] = clock->wallMs();
        return payload;
    }());
    controller->store->saveP2p(group, theirs);

    struct Step {
        std::string chosen;
        std::vector<ReactionSummary> expected;
    };
    const Step steps[] = {
        {thumbs, {{thumbs, 2, true}}},
        {heart, {{thumbs, 1, false}, {heart, 1, true}}},
        {heart, {{thumbs, 1, false}}},
    };
    for (const Step& step : steps) {
        run(controller->toggleReaction(target, step.chosen));
        EXPECT_TRUE(waitUntil(
            [&] {
                return controller->messages.size() == 1 && controller->messages[0].reactions == step.expected;
            },
            10000));
        ASSERT_EQ(controller->messages.size(), 1u); // reactions are folded, never listed
    }

    const auto missing = runFailure<FormatError>(controller->toggleReaction(theirs.messageId, thumbs));
    ASSERT_TRUE(missing.has_value());
    EXPECT_STREQ(missing->what(), "目标消息不在当前群的有效记录中");
}

} // namespace
} // namespace lumaret::test
