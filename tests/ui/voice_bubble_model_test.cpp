/*
 * Drives VoiceBubbleModel against the fakes of a VoiceRig, pressing it through playTask and
 * reading its label, error, loading and playing flags and what the rig's fake speakers played.
 * Each Bubble hands the model a load callback the test controls: it returns a WAV at once, waits
 * on a gate the test resolves, or rethrows a set failure. It also counts its calls, so a test can
 * tell whether a press fetched.
 */
#include "ui/voice_bubble_model.h"

#include "voice_view_fakes.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

using test::runTask;

// A 44-byte header and two bytes per sample, so 1600 samples make 3244 bytes.
SecretBytes wavOf(std::size_t samples) {
    SecretBytes wav(44 + samples * 2);
    writeVoiceWavHeader(wav.data(), samples);
    return wav;
}

// A bubble whose voice the test hands out: at once, after a gate, or failing.
struct Bubble {
    VoiceBubbleModel model;
    int loads = 0;
    std::optional<PendingResult<void>> gate;
    std::exception_ptr failure;

    Bubble(test::VoiceRig& rig, qint64 durationMs) {
        model.setDurationMs(durationMs);
        model.setup(rig.player(), rig.lifecycle, [this] { return load(); });
    }
    // Counts the call before the gate and the failure, so a fetch that fails or is still waiting
    // is counted too.
    QCoro::Task<SecretBytes> load() {
        ++loads;
        if (gate) {
            co_await *gate;
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return wavOf(1600);
    }
};

TEST(VoiceBubbleModelTest, PlaysStopsAndRetriesAfterAFailure) {
    test::VoiceRig rig;
    Bubble bubble(rig, 4200);
    // The label comes from the duration set in the constructor: 4200 ms shows as 4.2 seconds.
    EXPECT_EQ(bubble.model.label(), QStringLiteral("变声语音 · 4.2 秒"));

    bubble.failure = std::make_exception_ptr(std::runtime_error("media gone"));
    runTask(bubble.model.playTask());
    EXPECT_EQ(bubble.model.error(), QStringLiteral("暂时无法播放，点击重试"));
    EXPECT_FALSE(bubble.model.loading());
    EXPECT_TRUE(rig.outputs[0]->played.empty());

    bubble.failure = nullptr;
    runTask(bubble.model.playTask());
    EXPECT_EQ(bubble.model.error(), QString());
    EXPECT_TRUE(bubble.model.playing());
    EXPECT_EQ(rig.outputs[0]->played.size(), 1u);

    runTask(bubble.model.playTask()); // a press while it plays stops the sound
    EXPECT_FALSE(bubble.model.playing());
    // Two loads for three presses, so the press that stopped the sound fetched nothing.
    EXPECT_EQ(bubble.loads, 2);
}

TEST(VoiceBubbleModelTest, ASecondPressWhileLoadingIsIgnored) {
    test::VoiceRig rig;
    Bubble bubble(rig, 1000);
    bubble.gate.emplace();
    auto first = test::start(bubble.model.playTask());
    EXPECT_TRUE(bubble.model.loading());
    // Runs to its end while the first press still waits on the gate.
    runTask(bubble.model.playTask());
    bubble.gate->resolve();
    ASSERT_TRUE(test::waitUntil([&] { return first.isDone(); }, 10000));
    EXPECT_EQ(bubble.loads, 1);
    EXPECT_EQ(rig.outputs[0]->played.size(), 1u);
}

TEST(VoiceBubbleModelTest, LeavingTheForegroundDuringTheFetchPlaysNothing) {
    test::VoiceRig rig;
    Bubble bubble(rig, 1000);
    bubble.gate.emplace();
    auto pressed = test::start(bubble.model.playTask());
    // Paused is reported while the fetch is held, so the voice arrives after the app has left the
    // foreground.
    rig.lifecycle->report(LifecycleState::Paused);
    bubble.gate->resolve();
    ASSERT_TRUE(test::waitUntil([&] { return pressed.isDone(); }, 10000));
    EXPECT_TRUE(rig.outputs[0]->played.empty());
    EXPECT_FALSE(bubble.model.loading());
    EXPECT_EQ(bubble.model.error(), QString());
}

TEST(VoiceBubbleModelTest, AnotherBubbleTakesTheSoundOver) {
    test::VoiceRig rig;
    Bubble first(rig, 1000);
    Bubble second(rig, 2000);
    runTask(first.model.playTask());
    ASSERT_TRUE(first.model.playing());
    runTask(second.model.playTask());
    EXPECT_TRUE(second.model.playing());
    EXPECT_FALSE(first.model.playing());
    // outputs[0] is the speaker the first bubble's constructor took from the rig, so a stop there
    // shows the first sound was cut off.
    EXPECT_GE(rig.outputs[0]->stops, 1);
}

} // namespace
} // namespace lumaret
