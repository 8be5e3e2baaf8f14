/*
 * Tests VoiceComposerModel through recording, preview and sending. The model runs on a VoiceRig
 * whose capture, player and lifecycle the fixture hands to setup, along with a send callback. The
 * callback keeps the shared copy it is given and a snapshot of its bytes, and it can be held on a
 * gate or made to fail. This lets a test watch the busy state and check that the model zero-fills
 * the copy afterwards. recordResult takes the model from idle to ready with half a second of
 * sound, and most tests start from it.
 */
#include "ui/voice_composer_model.h"

#include "core/errors.h"
#include "voice_view_fakes.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace lumaret {
namespace {

using test::runTask;

class VoiceComposerModelTest : public ::testing::Test {
protected:
    test::VoiceRig rig;
    VoiceComposerModel model;
    // Kept alive here so the copy can still be read after the model has zero-filled it, while
    // sentBytes holds its bytes as they were at the call.
    std::vector<std::shared_ptr<SecretBytes>> sentCopies;
    std::vector<Bytes> sentBytes;
    std::exception_ptr sendFailure;
    std::optional<PendingResult<void>> sendGate;

    void SetUp() override {
        model.setup(rig.capture(), rig.player(), rig.lifecycle,
                    [this](std::shared_ptr<SecretBytes> copy) { return fakeSend(std::move(copy)); });
    }

    QCoro::Task<> fakeSend(std::shared_ptr<SecretBytes> copy) {
        sentCopies.push_back(copy);
        // Taken before the gate, so the snapshot shows the content the model sent, not what the
        // copy holds once the send is over.
        sentBytes.emplace_back(copy->view().begin(), copy->view().end());
        if (sendGate) {
            co_await *sendGate;
        }
        if (sendFailure) {
            std::rethrow_exception(sendFailure);
        }
    }

    void recordResult() {
        runTask(model.recordTask());
        ASSERT_EQ(model.face(), QStringLiteral("recording"));
        EXPECT_EQ(model.recordingLine(), QStringLiteral("正在录音 0.0 / 30 秒"));
        // speak puts 16000 bytes into the newest recorder, which the model shows as 0.5 of its 30
        // seconds.
        rig.speak();
        EXPECT_EQ(model.recordingLine(), QStringLiteral("正在录音 0.5 / 30 秒"));
        runTask(model.capture()->finish());
        // The voice changer runs after finish, so the test waits for the ready face instead of
        // checking it at once.
        ASSERT_TRUE(test::waitUntil([&] { return model.face() == QStringLiteral("ready"); }, 10000));
        EXPECT_EQ(model.resultLine(), QStringLiteral("变声完成 · 0.5 秒"));
    }
};

TEST_F(VoiceComposerModelTest, SendingNeedsAPreviewOfTheCurrentResult) {
    EXPECT_EQ(model.face(), QStringLiteral("idle"));
    recordResult();
    EXPECT_FALSE(model.sendEnabled());
    EXPECT_TRUE(model.previewHint());
    runTask(model.sendTask()); // refused before a preview
    EXPECT_TRUE(sentCopies.empty());

    runTask(model.previewTask());
    EXPECT_TRUE(model.previewPlaying());
    EXPECT_TRUE(model.sendEnabled());
    runTask(model.previewTask()); // stopping the preview right away keeps the right to send
    EXPECT_FALSE(model.previewPlaying());
    EXPECT_TRUE(model.sendEnabled());

    // A new recording needs its own preview.
    recordResult();
    EXPECT_FALSE(model.sendEnabled());
}

TEST_F(VoiceComposerModelTest, ASendGetsACopyThatIsZeroFilledAfterwardsAndClosesTheSheet) {
    recordResult();
    runTask(model.previewTask());
    // Copied before the send so it can be compared with what the callback saw.
    const Bytes result(model.capture()->result()->begin(), model.capture()->result()->end());
    QSignalSpy closed(&model, &VoiceComposerModel::closeRequested);
    // Holds the send open so the busy face and its disabled controls can be read.
    sendGate.emplace();
    auto sending = test::start(model.sendTask());
    ASSERT_TRUE(test::waitUntil([&] { return !sentCopies.empty(); }, 10000));
    EXPECT_EQ(model.face(), QStringLiteral("busy"));
    EXPECT_EQ(model.busyLine(), QStringLiteral("正在发送变声语音…"));
    EXPECT_FALSE(model.cancelEnabled());
    EXPECT_FALSE(model.previewEnabled());
    EXPECT_FALSE(model.sendEnabled());
    runTask(model.sendTask()); // a second send cannot start
    EXPECT_EQ(sentCopies.size(), 1u);

    sendGate->resolve();
    ASSERT_TRUE(test::waitUntil([&] { return sending.isDone(); }, 10000));
    EXPECT_EQ(sentBytes[0], result);
    ASSERT_EQ(sentCopies[0]->size(), result.size());
    // The bytes matched the result at the call, yet the same copy is all zeros once the send has
    // ended.
    EXPECT_TRUE(test::allZero(sentCopies[0]->view()));
    EXPECT_EQ(closed.count(), 1);
    // The result itself stays until the sheet goes.
    EXPECT_EQ(Bytes(model.capture()->result()->begin(), model.capture()->result()->end()), result);
}

TEST_F(VoiceComposerModelTest, AFailedSendKeepsTheResultAndShowsItsLine) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        QString line;
    };
    // A message in user text passes as it is, and a detail after a colon is cut off. English text,
    // or any other exception, gives the generic network line.
    const Case cases[] = {
        {"group switched", std::make_exception_ptr(FormatError("聊天已经切换，请在原群重新录制")),
         QStringLiteral("聊天已经切换，请在原群重新录制")},
        {"service", std::make_exception_ptr(ApiException("发送过于频繁")), QStringLiteral("发送过于频繁")},
        // Internal English text of our own errors or of a service never reaches the sheet.
        {"format error without user text",
         std::make_exception_ptr(FormatError("Invalid envelope: bad base64")),
         QStringLiteral("发送未完成，请检查网络后重试")},
        {"service error without user text",
         std::make_exception_ptr(ApiException("wrap recipient is not a member")),
         QStringLiteral("发送未完成，请检查网络后重试")},
        {"user text with a detail", std::make_exception_ptr(FormatError("消息长度无效: 1601 > 1600")),
         QStringLiteral("消息长度无效")},
        {"anything else", std::make_exception_ptr(std::runtime_error("socket closed")),
         QStringLiteral("发送未完成，请检查网络后重试")},
    };
    recordResult();
    runTask(model.previewTask());
    QSignalSpy closed(&model, &VoiceComposerModel::closeRequested);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sendFailure = c.failure;
        runTask(model.sendTask());
        EXPECT_EQ(model.message(), c.line);
        // Each failed send also leaves its copy zero-filled.
        EXPECT_TRUE(test::allZero(sentCopies.back()->view()));
        EXPECT_EQ(model.face(), QStringLiteral("ready"));
        EXPECT_TRUE(model.sendEnabled()); // try again without recording anew
    }
    // No failure closed the sheet. The first send after the failure is cleared clears the message
    // and closes the sheet once.
    EXPECT_EQ(closed.count(), 0);
    sendFailure = nullptr;
    runTask(model.sendTask());
    EXPECT_EQ(model.message(), QString());
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(VoiceComposerModelTest, LeavingTheForegroundDiscardsTheRecording) {
    struct Case {
        const char* name;
        LifecycleState state;
        bool cancels;
    };
    // Only Resumed keeps the recording. Inactive and Paused cancel it and drop the result.
    const Case cases[] = {
        {"resumed", LifecycleState::Resumed, false},
        {"inactive", LifecycleState::Inactive, true},
        {"paused", LifecycleState::Paused, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runTask(model.recordTask());
        ASSERT_EQ(model.face(), QStringLiteral("recording"));
        rig.lifecycle->report(c.state);
        test::drainEvents();
        if (c.cancels) {
            ASSERT_TRUE(test::waitUntil([&] { return model.face() == QStringLiteral("idle"); }, 10000));
            EXPECT_EQ(model.message(), VoiceComposerModel::kLeftForeground);
            EXPECT_FALSE(model.capture()->result());
        } else {
            EXPECT_EQ(model.face(), QStringLiteral("recording"));
            // Ends the recording that is still running, so the next case can start a new one.
            runTask(model.capture()->cancel());
        }
    }
}

TEST_F(VoiceComposerModelTest, APreviewOvertakenByANewRecordingDoesNotUnlockSending) {
    recordResult();
    // Holds the preview's sound so a recording can start while it plays.
    rig.outputs.back()->gate.emplace();
    auto previewing = test::start(model.previewTask());
    EXPECT_FALSE(model.previewEnabled());
    auto recording = test::start(model.recordTask()); // stops the preview and records anew
    rig.outputs.back()->gate->resolve();
    ASSERT_TRUE(test::waitUntil([&] { return previewing.isDone() && recording.isDone(); }, 10000));
    EXPECT_EQ(model.face(), QStringLiteral("recording"));
    // The preview was overtaken before it finished, so it does not count, and sending stays locked
    // for the new recording.
    EXPECT_FALSE(model.previewed());
    EXPECT_TRUE(model.previewEnabled());
}

} // namespace
} // namespace lumaret
