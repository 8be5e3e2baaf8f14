/*
 * Tests DeviceVoiceRecorder, which reads a FakeAudioInput made by its factory on first use and
 * delivers a mono stream of 16-bit samples. In the cases shown, 16-bit 16 kHz input with one or
 * two channels passes, with stereo averaged to mono. Any other format ends the stream with the
 * unsupported-recording message and cancels the device. A later start, a cancel or the recorder's
 * end silences an earlier stream. Listener gathers what a stream delivers and how it ended.
 */
#include "core/errors.h"
#include "voice/device_voice_recorder.h"
#include "voice/voice_capture.h"

#include "support/failure_message.h"
#include "support/run_task.h"
#include "support/task_helpers.h"
#include "support/test_https_server.h"
#include "voice_fakes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaret {
namespace {

using test::FakeAudioInput;
using test::pcm16;

// error stays empty while the stream is still open, which is how a test sees that the stream never
// ended.
struct Outcome {
    Bytes mono;
    std::optional<std::string> error; // message of the failure, "" for an end without one
};

// Records what the mono stream delivers and how it ends.
struct Listener {
    Outcome outcome;

    void attach(const VoiceChunkStreamPtr& stream) {
        VoiceChunkStream::Handlers handlers;
        handlers.data = [this](ByteView chunk) {
            outcome.mono.insert(outcome.mono.end(), chunk.begin(), chunk.end());
        };
        // Keeps only the message of the failure, for comparing with the expected text.
        handlers.error = [this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                outcome.error = e.what();
            }
        };
        handlers.end = [this] { outcome.error = ""; };
        stream->listen(std::move(handlers));
    }
};

TEST(DeviceVoiceRecorder, NormalisesWhatTheDeviceDeliversOrEndsWithItsMessage) {
    struct Step {
        std::optional<AudioInputFormat> report; // a format report in the middle of the stream
        Bytes chunk;
    };
    // Each case gives the starting format, the chunks with optional format reports between them,
    // the mono bytes expected, the ending message and whether the device was cancelled.
    struct Case {
        const char* name;
        AudioInputFormat initial;
        std::vector<Step> steps;
        Bytes mono;
        std::string error; // "" for a normal end
        bool deviceCancelled;
    };
    // The one format that passes unchanged: 16-bit, 16 kHz, one channel.
    const AudioInputFormat mono16{true, 16000, 1};
    // Stereo pairs average with halves rounded away from zero: 1000 and 1001 give 1001, and -1 and
    // -2 give -2. A switch to stereo before any audio is taken up, with 2 and 4 giving 3. A switch
    // after audio ends the stream with its message and cancels the device, keeping the 9 already
    // sent. A trailing odd byte or an unpaired stereo sample is dropped at the stop with the
    // incomplete-data message, and the device is not cancelled.
    const std::vector<Case> cases = {
        {"mono 16 kHz", mono16, {{{}, pcm16({5, -5})}, {{}, pcm16({7})}}, pcm16({5, -5, 7}), "", false},
        {"stereo averaged",
         {true, 16000, 2},
         {{{}, pcm16({1000, 1001, -1, -2})}},
         pcm16({1001, -2}),
         "",
         false},
        {"48 kHz", {true, 48000, 1}, {{{}, pcm16({1, 2})}}, {}, test::kUnsupportedRecording, true},
        {"three channels", {true, 16000, 3}, {{{}, pcm16({1, 2, 3})}}, {}, test::kUnsupportedRecording, true},
        {"8-bit", {false, 16000, 1}, {{{}, Bytes{1, 2, 3}}}, {}, test::kUnsupportedRecording, true},
        {"mono turns stereo after audio",
         mono16,
         {{{}, pcm16({9})}, {AudioInputFormat{true, 16000, 2}, pcm16({1, 1})}},
         pcm16({9}),
         "录音过程中输入格式发生变化，请重新录制",
         true},
        {"stereo reported before audio",
         mono16,
         {{AudioInputFormat{true, 16000, 2}, pcm16({2, 4})}},
         pcm16({3}),
         "",
         false},
        {"odd byte count at the end",
         mono16,
         {{{}, Bytes{1, 0, 2}}},
         pcm16({1}),
         "录音数据不完整，请重新录制",
         false},
        {"six stereo bytes at the end",
         {true, 16000, 2},
         {{{}, pcm16({1000, 1001, 5})}},
         pcm16({1001}),
         "录音数据不完整，请重新录制",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioInput* input = nullptr;
        // The factory hands out a fresh input and keeps a pointer to it, so the test can feed and
        // inspect the device the recorder owns.
        DeviceVoiceRecorder recorder([&input]() {
            auto made = std::make_unique<FakeAudioInput>();
            input = made.get();
            return made;
        });
        // The device is made on first use, so its starting format is set through the factory's product.
        EXPECT_TRUE(test::runTask(recorder.hasPermission()));
        // Set after hasPermission made the device and before start, so the recording begins in
        // this case's format.
        input->format = c.initial;
        Listener listener;
        listener.attach(test::runTask(recorder.start()));
        for (const auto& step : c.steps) {
            // A report or a chunk goes in only where the device has registered a handler or a
            // stream.
            if (step.report && input->configuration) {
                input->configuration(*step.report);
            }
            if (input->stream) {
                input->stream->add(step.chunk);
            }
        }
        test::runTask(recorder.stop());
        // Lets the stream's end or error reach the listener before the checks.
        test::drainEvents();
        EXPECT_EQ(listener.outcome.mono, c.mono);
        EXPECT_EQ(listener.outcome.error, std::optional<std::string>(c.error));
        // The device is cancelled only where the format was refused, not where the data was
        // incomplete.
        EXPECT_EQ(input->cancels > 0, c.deviceCancelled);
    }
}

TEST(DeviceVoiceRecorder, ALaterStartOrCancelSilencesTheEarlierStream) {
    FakeAudioInput* input = nullptr;
    DeviceVoiceRecorder recorder([&input]() {
        auto made = std::make_unique<FakeAudioInput>();
        input = made.get();
        return made;
    });
    Listener first;
    first.attach(test::runTask(recorder.start()));
    // Kept so audio can still be pushed into the first recording's source after the second start.
    auto firstSource = input->stream;
    Listener second;
    second.attach(test::runTask(recorder.start()));
    firstSource->add(pcm16({1, 2}));
    input->stream->add(pcm16({3}));
    // The late audio reached neither listener, and the first stream ended without an error.
    EXPECT_TRUE(first.outcome.mono.empty());
    EXPECT_EQ(first.outcome.error, std::optional<std::string>("")); // ended quietly
    EXPECT_EQ(second.outcome.mono, pcm16({3}));

    test::runTask(recorder.cancel());
    EXPECT_EQ(second.outcome.error, std::optional<std::string>(""));
}

TEST(DeviceVoiceRecorder, LeavingTheDeviceStreamItselfEndsAStopThatIsDraining) {
    // Audio still on its way from the device meets a recording the recorder has ended itself: it
    // leaves the device's stream, and a stop that is draining the device ends with it instead of
    // waiting for its limit.
    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<DeviceVoiceRecorder>&)> end;
    };
    const std::vector<Case> cases = {
        {"a later recording", [](auto& recorder) { test::runTask(recorder->start()); }},
        {"the recorder is gone", [](auto& recorder) { recorder.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioInput* input = nullptr;
        auto recorder = std::make_unique<DeviceVoiceRecorder>([&input]() {
            auto made = std::make_unique<FakeAudioInput>();
            // With this set, the fake's stop waits for a cancel of its stream instead of ending by
            // itself.
            made->stopDrainsUntilCancelled = true;
            input = made.get();
            return made;
        });
        Listener listener;
        listener.attach(test::runTask(recorder->start()));
        const VoiceChunkStreamPtr source = input->stream;
        source->add(pcm16({1, 2}));
        auto stopped = test::start(recorder->stop());
        test::drainEvents();
        // The stop is still draining the device.
        ASSERT_FALSE(stopped.isDone());

        c.end(recorder);
        // Audio that arrives after the recording has ended.
        source->add(pcm16({3}));
        test::drainEvents();
        EXPECT_TRUE(source->cancelled());
        EXPECT_TRUE(stopped.isDone()) << "the stop still waits for the device's drain";
        EXPECT_EQ(listener.outcome.mono, pcm16({1, 2}));
        // Only the audio sent before the stop was delivered, and the stream ended without an
        // error.
        EXPECT_EQ(listener.outcome.error, std::optional<std::string>(""));
    }
}

TEST(DeviceVoiceRecorder, ABadDeviceFormatEndsTheCaptureWithItsMessageAndLeavesNothingBehind) {
    FakeAudioInput* input = nullptr;
    auto recorder = std::make_shared<DeviceVoiceRecorder>([&input]() {
        auto made = std::make_unique<FakeAudioInput>();
        made->format = AudioInputFormat{true, 16000, 1};
        input = made.get();
        return made;
    });
    // A capture built on the recorder, with the device starting as mono at 16 kHz.
    VoiceCapture capture(recorder);
    test::runTask(capture.start());
    ASSERT_EQ(capture.state(), VoiceCaptureState::recording);
    input->stream->add(pcm16({100, 200, 300}));
    EXPECT_EQ(capture.elapsedMs(), 0); // 6 bytes = 0.1875 ms
    // The device vanishes and comes back as a 48 kHz device.
    input->configuration(AudioInputFormat{true, 48000, 1});
    test::drainEvents();
    // The capture ends by itself, shows the recorder's message and zero-fills the audio it had
    // kept.
    EXPECT_EQ(capture.state(), VoiceCaptureState::idle);
    EXPECT_EQ(capture.message(), std::optional<std::string>(test::kUnsupportedRecording));
    EXPECT_TRUE(test::allZero(capture.recordingBuffer()));
}

} // namespace
} // namespace lumaret
