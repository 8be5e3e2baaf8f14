/*
 * Drives VoiceCapture through whole recordings with a fake recorder, fake timers and the real
 * LocalVoiceProcessor worker, then checks the state it ends in, the message it shows, the WAV it
 * produces and the calls it makes to the recorder. Audio is fed through the recorder's stream as a
 * PCM16 sawtooth at 32000 bytes a second, so 3200 bytes stand for 100 ms. Finishing moves the
 * capture to processing, where the worker turns the PCM into a WAV on another thread, so tests
 * poll for states with a long timeout. Several failure and abort paths are also checked to leave
 * the recording buffer all zero.
 */
#include "core/errors.h"
#include "voice/local_voice_processor.h"
#include "voice/voice_capture.h"
#include "voice/voice_dsp.h"

#include "support/fake_time.h"
#include "support/task_helpers.h"
#include "voice_fakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lumaret {
namespace {

using test::allZero;
using test::FakeRecorder;

// The message expected when a recording is rejected as too short; the shortest-recordings test
// compares the capture's message against it.
constexpr const char* kTooShort = "录音太短，请至少说一句话后再停止";
constexpr int kWaitMs = 60000; // generous: a loaded machine may run the worker slowly

// Fills `bytes` with little-endian PCM16 samples of a sawtooth that repeats every 200 bytes: at
// byte i the sample is (i % 200) * 100 - 10000, so i = 0 gives -10000, i = 100 gives 0 and i = 198
// gives 9800. Only whole samples are written, so an odd final byte keeps the value it was
// constructed with.
Bytes tone(std::size_t bytes) {
    Bytes pcm(bytes);
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>((i % 200) * 100 - 10000));
        pcm[i] = static_cast<std::uint8_t>(sample);
        pcm[i + 1] = static_cast<std::uint8_t>(sample >> 8);
    }
    return pcm;
}

// One capture with a fake microphone, fake timers and the real worker (shift fixed).
struct CaptureRig {
    // Declared before the capture, so it is destroyed after it: the capture holds the timer
    // factory through a non-owning pointer and must be gone first.
    test::FakeTime time;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<LocalVoiceProcessor> processor;
    std::unique_ptr<VoiceCapture> capture;
    int notifications = 0;

    // The shift provider returns 4.0 every time; a test may pass its own transform to hold or
    // observe the worker.
    explicit CaptureRig(LocalVoiceProcessor::Transform transform = {}) {
        processor = std::make_shared<LocalVoiceProcessor>([] { return 4.0; }, std::move(transform));
        capture = std::make_unique<VoiceCapture>(
            recorder, processor, std::shared_ptr<TimerFactory>(&time.timers, [](TimerFactory*) {}));
        // Counts every changed signal, so tests can check that nothing is announced after a cancel
        // or dispose.
        QObject::connect(capture.get(), &VoiceCapture::changed, [this] { ++notifications; });
    }

    void startRecording() {
        test::runTask(capture->start());
        // Start can also end idle, for example when permission is denied, so this makes sure the
        // capture is recording before any audio is fed.
        ASSERT_EQ(capture->state(), VoiceCaptureState::recording);
    }
    bool waitForState(VoiceCaptureState state) {
        // The worker runs on its own thread, so a state reached after finish is polled for rather
        // than reached by draining events.
        return test::waitUntil([&] { return capture->state() == state; }, kWaitMs);
    }
};

TEST(VoiceCapture, TooShortAndShortestRecordings) {
    struct Case {
        std::size_t bytes;
        VoiceCaptureState end;
        const char* message;
    };
    // At 32000 bytes a second, 1600 bytes are 50 ms and 3200 bytes are 100 ms; 3201 bytes also
    // report 100 ms elapsed (3201000 / 32000 rounds down), yet they are expected to end idle with
    // the too-short message, while exactly 3200 bytes reach ready.
    for (const Case c :
         {Case{1600, VoiceCaptureState::idle, kTooShort}, Case{3201, VoiceCaptureState::idle, kTooShort},
          Case{3200, VoiceCaptureState::ready, nullptr}}) {
        SCOPED_TRACE(c.bytes);
        CaptureRig rig;
        rig.startRecording();
        rig.recorder->stream->add(tone(c.bytes));
        EXPECT_EQ(rig.capture->elapsedMs(), static_cast<std::int64_t>(c.bytes * 1000 / 32000));
        test::runTask(rig.capture->finish());
        ASSERT_TRUE(rig.waitForState(c.end));
        EXPECT_EQ(rig.capture->message(), c.message ? std::optional<std::string>(c.message) : std::nullopt);
        // Whatever the outcome, the buffer the audio was gathered in must be zeroed once the
        // capture is done with it.
        EXPECT_TRUE(allZero(rig.capture->recordingBuffer()));
        if (c.end == VoiceCaptureState::ready) {
            ASSERT_TRUE(rig.capture->result());
            // The WAV is the 44-byte header plus PCM of the same length: 3200 bytes become 3244.
            EXPECT_EQ(rig.capture->result()->size(), 44 + c.bytes);
            EXPECT_EQ(voiceWavDurationMs(*rig.capture->result()), 100);
            // Recording again wipes the previous result before the microphone opens.
            rig.recorder->permission = false;
            // Permission is denied first, so this start cannot record, and the old result must be
            // gone all the same.
            test::runTask(rig.capture->start());
            EXPECT_FALSE(rig.capture->result());
        }
    }
}

TEST(VoiceCapture, ThirtySecondsFedFastFinishAtThirtyAndDropTheRest) {
    CaptureRig rig;
    rig.startRecording();
    const Bytes second = tone(32000);
    // Thirty-one seconds are fed at once; elapsed stops at 30000, and the capture finishes by
    // itself with no finish call, stopping the recorder once.
    for (int i = 0; i < 31; ++i) {
        rig.recorder->stream->add(second);
    }
    EXPECT_EQ(rig.capture->elapsedMs(), 30000);
    ASSERT_TRUE(rig.waitForState(VoiceCaptureState::ready));
    ASSERT_TRUE(rig.capture->result());
    // The 31st second is dropped, so the WAV is exactly the largest size allowed.
    EXPECT_EQ(rig.capture->result()->size(), kVoiceMaxWavBytes);
    EXPECT_EQ(voiceWavDurationMs(*rig.capture->result()), 30000);
    EXPECT_EQ(rig.recorder->calls, (std::vector<std::string>{"start", "stop"}));
}

TEST(VoiceCapture, TheThirtySecondTimerFinishesARecordingThatIsNeverStopped) {
    CaptureRig rig;
    rig.startRecording();
    // Two seconds of audio but 30 s of timer time: the auto-finish follows the timer rather than
    // the amount of audio, and it fires on exactly the 30000th ms.
    rig.recorder->stream->add(tone(64000));
    rig.time.timers.advance(29999);
    EXPECT_EQ(rig.capture->state(), VoiceCaptureState::recording);
    rig.time.timers.advance(1);
    EXPECT_EQ(rig.capture->state(), VoiceCaptureState::processing);
    ASSERT_TRUE(rig.waitForState(VoiceCaptureState::ready));
    // Only the 2 s actually delivered end up in the WAV.
    EXPECT_EQ(voiceWavDurationMs(*rig.capture->result()), 2000);
}

TEST(VoiceCapture, WhatTheDeviceDeliversWhileItStopsIsKeptUpToThirtySeconds) {
    struct Case {
        const char* name;
        std::size_t fedBytes;
        bool byTimer; // the 30-s timer stops it, not the user
        std::size_t heldAtStop;
        int keptMs;
    };
    // heldAtStop is what the fake device delivers while it stops. Stopped by the user, 1 s fed
    // plus 0.5 s held gives 1500 ms. Stopped by the timer, 29.5 s fed plus 1 s held would be 30.5
    // s, which is cut to 30000.
    for (const Case c : {Case{"stopped by the user", 32000, false, 16000, 1500},
                         Case{"stopped by the timer", 29 * 32000 + 16000, true, 32000, 30000}}) {
        SCOPED_TRACE(c.name);
        CaptureRig rig;
        rig.recorder->heldAtStop = tone(c.heldAtStop);
        rig.startRecording();
        rig.recorder->stream->add(tone(c.fedBytes));
        if (c.byTimer) {
            rig.time.timers.advance(VoiceCapture::kAutoFinishMs);
        } else {
            test::runTask(rig.capture->finish());
        }
        ASSERT_TRUE(rig.waitForState(VoiceCaptureState::ready));
        EXPECT_EQ(voiceWavDurationMs(*rig.capture->result()), c.keptMs);
    }
}

TEST(VoiceCapture, FailuresEndInIdleWithTheirMessage) {
    enum class Fault {
        noPermission,
        startThrows,
        startFormatError,
        streamError,
        streamFormatError,
        streamEnds
    };
    struct Case {
        Fault fault;
        const char* message;
    };
    const std::vector<Case> cases = {
        {Fault::noPermission, "需要麦克风权限才能录制变声语音，可在系统设置中开启"},
        {Fault::startThrows, "无法启动麦克风，请检查系统权限"},
        {Fault::startFormatError, "录音设备不支持 16 kHz 单声道或双声道 PCM16，请更换输入设备"},
        {Fault::streamError, "录音中断，请重新录制"},
        {Fault::streamFormatError, "录音过程中输入格式发生变化，请重新录制"},
        {Fault::streamEnds, "录音设备已停止，请重新录制"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CaptureRig rig;
        rig.recorder->permission = c.fault != Fault::noPermission;
        if (c.fault == Fault::startThrows) {
            rig.recorder->startFailure = std::make_exception_ptr(std::runtime_error("device busy"));
        } else if (c.fault == Fault::startFormatError) {
            rig.recorder->startFailure = std::make_exception_ptr(FormatError(c.message));
        }
        test::runTask(rig.capture->start());
        // The start faults never reach recording, so only the stream faults feed 200 ms (6400
        // bytes) and then fail or close the stream.
        if (rig.capture->state() == VoiceCaptureState::recording) {
            rig.recorder->stream->add(tone(6400));
            if (c.fault == Fault::streamError) {
                rig.recorder->stream->fail(std::make_exception_ptr(std::runtime_error("xrun")));
            } else if (c.fault == Fault::streamFormatError) {
                rig.recorder->stream->fail(std::make_exception_ptr(FormatError(c.message)));
            } else {
                rig.recorder->stream->close();
            }
        }
        test::drainEvents();
        EXPECT_EQ(rig.capture->state(), VoiceCaptureState::idle);
        EXPECT_EQ(rig.capture->message(), std::optional<std::string>(c.message));
        EXPECT_EQ(rig.capture->elapsedMs(), 0);
        EXPECT_TRUE(allZero(rig.capture->recordingBuffer()));
        // The device's last call is a cancel in every case, including those where start never
        // succeeded.
        EXPECT_EQ(rig.recorder->calls.back(), "cancel");
        EXPECT_EQ(rig.time.timers.activeCount(), 0U);
    }
}

TEST(VoiceCapture, CancelWhileProcessingStopsTheWorkerAndShowsOnlyTheCancelMessage) {
    std::atomic<bool> entered{false};
    std::atomic<bool> toldToStop{false};
    auto exited = std::make_shared<std::atomic<bool>>(false);
    // entered and toldToStop are captured by reference; the test reads toldToStop only after
    // exited is set, and the worker sets exited after writing toldToStop.
    CaptureRig rig([&, exited](ByteView pcm, double semitones, std::stop_token stop) {
        entered = true;
        // Holds the transformation until the capture tells the worker to stop.
        for (int i = 0; i < 6000 && !stop.stop_requested(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        toldToStop = stop.stop_requested();
        SecretBytes wav = transformVoicePcm(pcm, semitones);
        *exited = true;
        return wav;
    });
    rig.startRecording();
    rig.recorder->stream->add(tone(32000));
    auto finishing = test::start(rig.capture->finish());
    ASSERT_TRUE(test::waitUntil([&] { return entered.load(); }, kWaitMs));
    EXPECT_EQ(rig.capture->state(), VoiceCaptureState::processing);

    test::runTask(rig.capture->cancel(std::string("已取消")));
    EXPECT_EQ(rig.capture->state(), VoiceCaptureState::idle);
    EXPECT_EQ(rig.capture->message(), std::optional<std::string>("已取消"));
    ASSERT_TRUE(test::waitUntil([&] { return finishing.isDone(); }, kWaitMs));
    EXPECT_FALSE(finishing.hasFailed()); // the cancellation is swallowed, not shown
    // Taken after the cancel, so anything the worker delivers later would show up as an extra
    // notification.
    const int notificationsAfterCancel = rig.notifications;

    // The worker was told to stop; whatever it still sends is dropped.
    ASSERT_TRUE(test::waitUntil([&] { return exited->load(); }, kWaitMs));
    EXPECT_TRUE(toldToStop.load());
    test::drainEvents();
    EXPECT_EQ(rig.notifications, notificationsAfterCancel);
    EXPECT_EQ(rig.capture->state(), VoiceCaptureState::idle);
    EXPECT_FALSE(rig.capture->result());
}

TEST(VoiceCapture, ProcessorCallFailsWithTheCancellationAndHandsOverTheRecording) {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    LocalVoiceProcessor processor([] { return -3.0; },
                                  [gate](ByteView pcm, double semitones, std::stop_token stop) {
                                      while (!gate->load() && !stop.stop_requested()) {
                                          std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                      }
                                      return transformVoicePcm(pcm, semitones);
                                  });
    SecretBytes pcm(tone(3200));
    // process takes the PCM by move; the gate holds the transform until the gate is opened or the
    // call is cancelled.
    auto first = test::start(processor.process(std::move(pcm)));
    EXPECT_TRUE(pcm.empty()); // the caller keeps no copy
    processor.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return first.isDone(); }, kWaitMs));
    EXPECT_TRUE(test::failureAs<VoiceCancelled>(first));

    *gate = true;
    // With the gate open, a new call on the same processor succeeds, so a cancel does not leave
    // the processor unusable: 3200 bytes give 100 ms.
    const SecretBytes wav = test::runTask(processor.process(SecretBytes(tone(3200))), kWaitMs);
    EXPECT_EQ(voiceWavDurationMs(wav), 100);
}

TEST(VoiceCapture, ACancelDuringTheStopsDrainDoesNotWaitForIt) {
    CaptureRig rig;
    // The fake's stop then keeps draining until the capture cancels it, so finish cannot complete
    // on its own.
    rig.recorder->stopDrainsUntilCancelled = true;
    rig.startRecording();
    rig.recorder->stream->add(tone(6400));
    auto finishing = test::start(rig.capture->finish());
    test::drainEvents();
    ASSERT_EQ(rig.capture->state(), VoiceCaptureState::processing);
    ASSERT_FALSE(finishing.isDone()); // the device is still draining

    // The listener leaves at once, which ends the drain; the device cancel follows.
    test::runTask(rig.capture->cancel(std::string("已取消")), kWaitMs);
    // The stop issued by finish is still pending, and the cancel comes after it without waiting
    // for it to finish.
    EXPECT_EQ(rig.recorder->calls, (std::vector<std::string>{"start", "stop", "cancel"}));
    EXPECT_EQ(rig.capture->state(), VoiceCaptureState::idle);
    EXPECT_EQ(rig.capture->message(), std::optional<std::string>("已取消"));
    ASSERT_TRUE(test::waitUntil([&] { return finishing.isDone(); }, kWaitMs));
    EXPECT_FALSE(finishing.hasFailed());
    EXPECT_TRUE(allZero(rig.capture->recordingBuffer()));
}

TEST(VoiceCapture, DisposeDuringRecordingCancelsThenDisposesTheDeviceSilently) {
    CaptureRig rig;
    rig.startRecording();
    auto stream = rig.recorder->stream;
    stream->add(tone(6400));
    const int before = rig.notifications;
    // After dispose, neither further stream audio nor a new start may reach the recorder or raise
    // a notification: after the first start the recorder sees only cancel and dispose.
    rig.capture->dispose();
    stream->add(tone(6400));
    test::runTask(rig.capture->start());
    test::drainEvents();
    EXPECT_EQ(rig.notifications, before);
    EXPECT_EQ(rig.capture->state(), VoiceCaptureState::idle);
    EXPECT_TRUE(allZero(rig.capture->recordingBuffer()));
    EXPECT_EQ(rig.recorder->calls, (std::vector<std::string>{"start", "cancel", "dispose"}));
    EXPECT_TRUE(stream->cancelled());
}

} // namespace
} // namespace lumaret
