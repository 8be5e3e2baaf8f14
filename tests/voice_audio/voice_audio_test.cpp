// Real audio through Qt Multimedia and a private PulseAudio (see run_with_pulseaudio.sh): the
// microphone is a pipe source fed here with a 440 Hz tone, or the server's own tone source; the
// speaker is a null sink.
#include "core/errors.h"
#include "voice/device_voice_recorder.h"
#include "voice/local_voice_processor.h"
#include "voice/qt_audio_input.h"
#include "voice/qt_audio_output.h"
#include "voice/voice_capture.h"
#include "voice/voice_dsp.h"
#include "voice/voice_playback.h"

#include "pulse_stream_watch.h"

#include "support/run_task.h"
#include "support/task_helpers.h"
#include "support/test_https_server.h"

#include <QAudioDevice>
#include <QEventLoop>
#include <QFile>
#include <QMediaDevices>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace lumaret {
namespace {

constexpr double kToneHz = 440.0;
constexpr double kShift = 4.0;
constexpr int kEventWaitMs = 60000; // the first stream of a fresh server starts slowly; CI may be loaded

// Writes a phase-continuous 440 Hz tone into the microphone FIFO until stopped, at the pace of a
// real microphone (the pipe source reads as fast as it is fed). Writes of one pipe buffer at most
// are atomic, so the source never sees half a sample.
class ToneFeeder {
public:
    explicit ToneFeeder(const char* fifo) {
        _fd = ::open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (_fd >= 0) {
            _thread = std::thread([this] { run(); });
        }
    }
    ~ToneFeeder() {
        _stop = true;
        if (_thread.joinable()) {
            _thread.join();
        }
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    bool running() const { return _fd >= 0; }
    // Milliseconds of tone written into the FIFO so far.
    std::int64_t writtenMs() const { return _written.load() * 1000 / kVoiceSampleRate; }

private:
    void run() {
        std::vector<std::uint8_t> block(4096);
        std::uint64_t sample = 0;
        const auto begin = std::chrono::steady_clock::now();
        while (!_stop) {
            std::this_thread::sleep_until(begin +
                                          std::chrono::microseconds(sample * 1000000 / kVoiceSampleRate));
            for (std::size_t i = 0; i < block.size(); i += 2, ++sample) {
                const double t = static_cast<double>(sample) / kVoiceSampleRate;
                const auto value = static_cast<std::int16_t>(
                    std::lround(0.3 * 32767 * std::sin(2 * std::numbers::pi * kToneHz * t)));
                block[i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value));
                block[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8);
            }
            bool written = false;
            while (!written && !_stop) {
                pollfd ready{_fd, POLLOUT, 0};
                if (::poll(&ready, 1, 100) <= 0) {
                    continue;
                }
                written = ::write(_fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
            }
            if (written) {
                _written = sample;
            }
        }
    }

    int _fd = -1;
    std::atomic<bool> _stop{false};
    std::atomic<std::uint64_t> _written{0};
    std::thread _thread;
};

// Frequency of a tone from its rising zero crossings, edges left out.
double toneFrequency(ByteView wav) {
    std::vector<double> samples;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
        samples.push_back(static_cast<std::int16_t>(wav[i] | wav[i + 1] << 8));
    }
    const std::size_t edge = 2000;
    double first = -1;
    double last = -1;
    int crossings = 0;
    for (std::size_t i = edge; i + 1 + edge < samples.size(); ++i) {
        if (samples[i] < 0 && samples[i + 1] >= 0) {
            const double at = static_cast<double>(i) + samples[i] / (samples[i] - samples[i + 1]);
            if (first < 0) {
                first = at;
            }
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2) {
        return 0;
    }
    return (crossings - 1) / ((last - first) / kVoiceSampleRate);
}

// A 440 Hz tone of `seconds` as a changed-voice WAV file in `dir`; answers its path.
std::string writeToneFile(const QTemporaryDir& dir, const char* name, double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * kVoiceSampleRate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] =
            static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * kToneHz * i / kVoiceSampleRate));
    }
    const SecretBytes wav = encodeVoiceWav(samples);
    QFile file(dir.filePath(QString::fromUtf8(name)));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char*>(wav.data()), static_cast<qint64>(wav.size())) !=
            static_cast<qint64>(wav.size())) {
        ADD_FAILURE() << "cannot write " << file.fileName().toStdString();
    }
    return file.fileName().toStdString();
}

// Records what reaches the null sink, through its monitor source, as 16 kHz mono samples.
class SinkRecorder {
public:
    SinkRecorder() {
        _process.start("parec", {"--device=nullsink.monitor", "--raw", "--format=s16le", "--rate=16000",
                                 "--channels=1", "--latency-msec=20"});
    }
    ~SinkRecorder() {
        _process.kill();
        _process.waitForFinished(30000);
    }
    bool started() { return _process.waitForStarted(30000); }

    // The samples recorded so far.
    const std::vector<std::int16_t>& samples() {
        _bytes += _process.readAllStandardOutput();
        _samples.resize(static_cast<std::size_t>(_bytes.size() / 2));
        for (std::size_t i = 0; i < _samples.size(); ++i) {
            _samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(_bytes[2 * i]) |
                                                    static_cast<std::uint8_t>(_bytes[2 * i + 1]) << 8);
        }
        return _samples;
    }

    // Waits until `count` more samples than now have been recorded.
    bool recordFurther(std::size_t count) {
        const std::size_t target = samples().size() + count;
        return test::waitUntil([&] { return samples().size() >= target; }, kEventWaitMs);
    }

private:
    QProcess _process;
    QByteArray _bytes;
    std::vector<std::int16_t> _samples;
};

// How many milliseconds of sound the last burst in `samples` holds, in 10 ms windows: a window
// whose peak reaches `threshold` is sound, and a silence of 250 ms or more ends a burst. Shorter
// silences inside a burst (the sound server running dry on a loaded machine) do not count, and do
// not end it.
int lastBurstMs(const std::vector<std::int16_t>& samples, int threshold) {
    const std::size_t window = kVoiceSampleRate / 100;
    constexpr int kSeparatingWindows = 25;
    int sound = 0;
    int silence = kSeparatingWindows;
    for (std::size_t start = 0; start + window <= samples.size(); start += window) {
        int peak = 0;
        for (std::size_t i = start; i < start + window; ++i) {
            peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
        }
        if (peak < threshold) {
            ++silence;
            continue;
        }
        sound = silence >= kSeparatingWindows ? 10 : sound + 10;
        silence = 0;
    }
    return sound;
}

class VoiceAudioTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(VoiceAudioTest, RecordsTwoSecondsFromTheMicrophoneAndShiftsTheirPitch) {
    const char* fifo = std::getenv("LUMARET_TEST_MIC_FIFO");
    ASSERT_NE(fifo, nullptr) << "run through run_with_pulseaudio.sh";

    VoiceCapture capture(std::make_shared<DeviceVoiceRecorder>(),
                         std::make_shared<LocalVoiceProcessor>([] { return kShift; }));
    test::runTask(capture.start(), kEventWaitMs);
    ASSERT_EQ(capture.state(), VoiceCaptureState::recording) << capture.message().value_or("");
    ToneFeeder feeder(fifo);
    ASSERT_TRUE(feeder.running()) << "cannot open the microphone FIFO " << fifo;
    ASSERT_TRUE(test::waitUntil(
        [&] { return capture.elapsedMs() >= 2000 || capture.state() != VoiceCaptureState::recording; },
        kEventWaitMs));
    ASSERT_EQ(capture.state(), VoiceCaptureState::recording) << capture.message().value_or("");
    test::runTask(capture.finish(), kEventWaitMs);
    ASSERT_TRUE(
        test::waitUntil([&] { return capture.state() != VoiceCaptureState::processing; }, kEventWaitMs));
    ASSERT_EQ(capture.state(), VoiceCaptureState::ready) << capture.message().value_or("");

    const ByteView wav = *capture.result();
    EXPECT_GE(voiceWavDurationMs(wav), 2000);
    const double expected = kToneHz * std::pow(2.0, kShift / 12.0);
    const double measured = toneFrequency(wav);
    EXPECT_NEAR(measured, expected, expected * 0.02) << "measured " << measured << " Hz";
    EXPECT_TRUE(std::all_of(capture.recordingBuffer().begin(), capture.recordingBuffer().end(),
                            [](std::uint8_t byte) { return byte == 0; }));
}

TEST_F(VoiceAudioTest, PlaysHalfASecondToTheSpeakerAndReportsTheEnd) {
    std::vector<float> tone(8000);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * kToneHz * i / kVoiceSampleRate));
    }
    const SecretBytes wav = encodeVoiceWav(tone);
    VoicePlayback playback;
    test::runTask(playback.play(wav), kEventWaitMs);
    ASSERT_TRUE(playback.playing());
    ASSERT_TRUE(playback.folder());
    const std::string folder = *playback.folder();
    EXPECT_TRUE(std::filesystem::exists(folder + "/changed.wav"));
    // The player's completion stops the playback and removes its folder.
    ASSERT_TRUE(test::waitUntil([&] { return !playback.playing(); }, kEventWaitMs));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(VoiceAudioTest, TheWholeFileReachesTheSpeakerBeforeTheEndIsReported) {
    SinkRecorder recorder;
    ASSERT_TRUE(recorder.started()) << "parec did not start";
    auto tone = [](double seconds, double loud, double quiet) {
        std::vector<float> samples(static_cast<std::size_t>(seconds * kVoiceSampleRate));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double amplitude = i < samples.size() / 2 ? loud : quiet;
            samples[i] = static_cast<float>(amplitude *
                                            std::sin(2 * std::numbers::pi * kToneHz * i / kVoiceSampleRate));
        }
        return encodeVoiceWav(samples);
    };
    VoicePlayback playback;
    // The monitor misses the start of the first sound a fresh sink plays: a short one goes first.
    test::runTask(playback.play(tone(0.2, 0.2, 0.2)), kEventWaitMs);
    ASSERT_TRUE(test::waitUntil([&] { return !playback.playing(); }, kEventWaitMs));
    ASSERT_TRUE(recorder.recordFurther(kVoiceSampleRate / 2));

    // One second: half loud, half quiet, so a cut shows as a short quiet tail.
    const SecretBytes wav = tone(1.0, 0.3, 0.05);
    const int fileMs = voiceWavDurationMs(wav);
    test::runTask(playback.play(wav), kEventWaitMs);
    ASSERT_TRUE(test::waitUntil([&] { return !playback.playing(); }, kEventWaitMs));
    // Whatever was still on its way to the sink has arrived a second later.
    ASSERT_TRUE(recorder.recordFurther(kVoiceSampleRate));
    const int playedMs = lastBurstMs(recorder.samples(), static_cast<int>(0.01 * 32767));
    EXPECT_GE(playedMs, fileMs - 30) << "the end of the sound was cut";
    EXPECT_LE(playedMs, fileMs + 60);
}

// Qt 6.4's sink, when its source has run out and the server runs dry, asks the server to drain
// with a pointer to itself, and stopping the sink does not withdraw that request: a sink deleted
// before the answer arrives is used after it was freed (a crash on libpulse's thread). Each round
// deletes the output at the first moment the server runs dry, or once its end is reported if that
// comes first: the moment that race needs.
TEST_F(VoiceAudioTest, ClipsEndedTheMomentTheServerRunsDryLeaveNoDrainOnADeletedSink) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string clip = writeToneFile(dir, "clip.wav", 0.15);
    const int streamsBefore = test::pulse_watch::playbackStreamsConnected();
    const int pendingBefore = test::pulse_watch::drainsPendingAtDisconnect();
    const int lateBefore = test::pulse_watch::drainAnswersAfterDisconnect();
    constexpr int kRounds = 20;
    QSocketNotifier underflows(test::pulse_watch::underflowFd(), QSocketNotifier::Read);
    int atUnderflow = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        test::pulse_watch::clearUnderflows();
        auto output = std::make_unique<QtAudioOutput>();
        QEventLoop loop;
        const auto tearDown = [&] {
            output.reset();
            loop.quit();
        };
        const auto ranDry = QObject::connect(&underflows, &QSocketNotifier::activated, &loop, [&] {
            test::pulse_watch::clearUnderflows();
            if (output) {
                ++atUnderflow;
                tearDown();
            }
        });
        output->setCompletionCallback([&](const std::string&) {
            // Not from inside the output's own call.
            QTimer::singleShot(0, &loop, [&] {
                if (output) {
                    tearDown();
                }
            });
        });
        test::runTask(output->play(clip, "audio/wav"), kEventWaitMs);
        QTimer::singleShot(kEventWaitMs, &loop, &QEventLoop::quit);
        if (output) {
            loop.exec();
        }
        QObject::disconnect(ranDry);
        ASSERT_EQ(output, nullptr) << "the clip neither ended nor ran dry";
    }
    EXPECT_GE(test::pulse_watch::playbackStreamsConnected() - streamsBefore, kRounds)
        << "the watch saw no sinks";
    EXPECT_EQ(test::pulse_watch::drainsPendingAtDisconnect() - pendingBefore, 0)
        << "sinks were deleted with a drain of theirs unanswered (" << atUnderflow << " of " << kRounds
        << " rounds were ended at an underflow)";
    EXPECT_EQ(test::pulse_watch::drainAnswersAfterDisconnect() - lateBefore, 0);
}

// Qt 6.4's sink and source run the event loop in their destructors. What a queued event starts
// from there (the stop of a sink disconnects its stream, and its deletion follows) must come out of
// the release that deletes the old sink or source whole. The event is queued at that disconnect.
TEST_F(VoiceAudioTest, APlayStartedWhileTheLastSinkIsDestroyedPlaysToItsOwnEnd) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string first = writeToneFile(dir, "first.wav", 1.0);
    const std::string second = writeToneFile(dir, "second.wav", 0.3);
    QtAudioOutput output;
    std::vector<std::string> ended;
    output.setCompletionCallback([&](const std::string& path) { ended.push_back(path); });
    test::runTask(output.play(first, "audio/wav"), kEventWaitMs);
    std::optional<PendingResult<void>> playing;
    test::pulse_watch::atNextDisconnect([&] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&] { playing.emplace(test::start(output.play(second, "audio/wav"))); }, Qt::QueuedConnection);
    });
    test::runTask(output.stop(), kEventWaitMs);
    ASSERT_TRUE(test::waitUntil([&] { return playing && playing->isDone(); }, kEventWaitMs));
    ASSERT_FALSE(playing->hasFailed());
    ASSERT_TRUE(test::waitUntil([&] { return !ended.empty(); }, kEventWaitMs))
        << "the second play never ended";
    EXPECT_EQ(ended, std::vector<std::string>{second});
}

TEST_F(VoiceAudioTest, ARecordingStartedWhileTheLastSourceIsDestroyedGoesOnRecording) {
    const char* fifo = std::getenv("LUMARET_TEST_MIC_FIFO");
    ASSERT_NE(fifo, nullptr) << "run through run_with_pulseaudio.sh";
    QtAudioInput input;
    test::runTask(input.startStream({}), kEventWaitMs);
    ToneFeeder feeder(fifo);
    ASSERT_TRUE(feeder.running()) << "cannot open the microphone FIFO " << fifo;
    std::optional<PendingResult<VoiceChunkStreamPtr>> starting;
    test::pulse_watch::atNextDisconnect([&] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&] { starting.emplace(test::start(input.startStream({}))); },
            Qt::QueuedConnection);
    });
    test::runTask(input.cancel(), kEventWaitMs);
    ASSERT_TRUE(test::waitUntil([&] { return starting && starting->isDone(); }, kEventWaitMs));
    ASSERT_FALSE(starting->hasFailed());
    std::size_t received = 0;
    bool ended = false;
    VoiceChunkStream::Handlers handlers;
    handlers.data = [&](ByteView chunk) { received += chunk.size(); };
    handlers.error = [&](std::exception_ptr) { ended = true; };
    handlers.end = [&] { ended = true; };
    starting->value()->listen(std::move(handlers));
    ASSERT_TRUE(test::waitUntil([&] { return ended || received >= 16000; }, kEventWaitMs));
    EXPECT_FALSE(ended) << "the new recording's stream was ended after " << received << " bytes";
    test::runTask(input.stop(), kEventWaitMs);
}

// A stop keeps what was recorded before it even when the sound server has not handed it over yet.
// The server is held still (SIGSTOP) while the microphone goes on filling its pipe, and let go
// right after the stop: what the microphone recorded while the server stood still reaches the
// recording through the stop's drain.
TEST_F(VoiceAudioTest, ARecordingKeepsWhatTheServerStillHeldAtTheMomentOfStop) {
    const char* fifo = std::getenv("LUMARET_TEST_MIC_FIFO");
    const char* server = std::getenv("LUMARET_TEST_PULSE_PID");
    ASSERT_NE(fifo, nullptr) << "run through run_with_pulseaudio.sh";
    ASSERT_NE(server, nullptr) << "run through run_with_pulseaudio.sh";
    const auto pid = static_cast<pid_t>(std::atol(server));
    ASSERT_GT(pid, 0);
    constexpr int kStillMs = 400;

    VoiceCapture capture(std::make_shared<DeviceVoiceRecorder>(),
                         std::make_shared<LocalVoiceProcessor>([] { return kShift; }));
    test::runTask(capture.start(), kEventWaitMs);
    ASSERT_EQ(capture.state(), VoiceCaptureState::recording) << capture.message().value_or("");
    ToneFeeder feeder(fifo);
    ASSERT_TRUE(feeder.running()) << "cannot open the microphone FIFO " << fifo;
    ASSERT_TRUE(test::waitUntil([&] { return capture.elapsedMs() >= 1000; }, kEventWaitMs));

    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const std::int64_t keptWhenStill = capture.elapsedMs();
    const std::int64_t writtenWhenStill = feeder.writtenMs();
    const bool filled =
        test::waitUntil([&] { return feeder.writtenMs() >= writtenWhenStill + kStillMs; }, kEventWaitMs);
    auto finishing = capture.finish(); // the stop takes its moment before this returns
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(filled) << "the microphone wrote nothing while the server stood still";
    test::runTask(std::move(finishing), kEventWaitMs);
    ASSERT_TRUE(
        test::waitUntil([&] { return capture.state() != VoiceCaptureState::processing; }, kEventWaitMs));
    ASSERT_EQ(capture.state(), VoiceCaptureState::ready) << capture.message().value_or("");

    // Most of what the microphone wrote while the server stood still is kept (the tone feeder
    // writes a block ahead of its time, so some of it lies past the stop).
    const int kept = voiceWavDurationMs(*capture.result());
    EXPECT_GE(kept, keptWhenStill + kStillMs - 100)
        << "the recording had " << keptWhenStill << " ms when the server stood still";
}

// The server's tone source hands its audio over in blocks of two seconds, rendered ahead of time:
// what a recording keeps must still follow the time it was held, and its timer the time passing.
// "Held" runs from the moment the microphone started to the call that stops it. The test cannot
// see the first moment itself, only that it lies between the call to start and the capture saying
// it records, so the kept length is checked against that window (a loaded machine only widens it).
// Run by the wrapper in a pass of its own, with the tone source as the default input.
TEST(VoiceAudioToneSource, ARecordingKeepsWhatWasHeldUpToTheMomentOfStop) {
    if (std::getenv("LUMARET_EXPECT_TONE_SOURCE") == nullptr) {
        GTEST_SKIP() << "run through run_with_pulseaudio.sh";
    }
    ASSERT_EQ(QMediaDevices::defaultAudioInput().id(), QByteArray("tone"));
    using SteadyClock = std::chrono::steady_clock;
    const auto ms = [](SteadyClock::duration span) {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
    };
    for (const int heldMs : {500, 1300, 2700}) {
        SCOPED_TRACE(heldMs);
        VoiceCapture capture(std::make_shared<DeviceVoiceRecorder>(),
                             std::make_shared<LocalVoiceProcessor>([] { return kShift; }));
        const auto beforeStart = SteadyClock::now();
        std::optional<SteadyClock::time_point> recording;
        std::vector<std::int64_t> timer; // the distinct values the timer showed while recording
        int mostAheadMs = 0;             // of the longest the microphone can have run
        int mostBehindMs = 0;            // of the shortest it can have run
        QObject::connect(&capture, &VoiceCapture::changed, [&] {
            if (capture.state() != VoiceCaptureState::recording) {
                return;
            }
            const auto now = SteadyClock::now();
            recording = recording.value_or(now);
            const auto elapsed = static_cast<int>(capture.elapsedMs());
            if (timer.empty() || timer.back() != elapsed) {
                timer.push_back(elapsed);
                mostAheadMs = std::max(mostAheadMs, elapsed - ms(now - beforeStart));
                mostBehindMs = std::max(mostBehindMs, ms(now - *recording) - elapsed);
            }
        });
        test::runTask(capture.start(), kEventWaitMs);
        ASSERT_EQ(capture.state(), VoiceCaptureState::recording) << capture.message().value_or("");
        ASSERT_TRUE(recording);
        test::waitUntil([&] { return ms(SteadyClock::now() - *recording) >= heldMs; }, kEventWaitMs);
        const auto beforeStop = SteadyClock::now();
        auto finishing = capture.finish(); // the stop takes its moment before this returns
        const auto afterStop = SteadyClock::now();
        test::runTask(std::move(finishing), kEventWaitMs);
        ASSERT_TRUE(
            test::waitUntil([&] { return capture.state() != VoiceCaptureState::processing; }, kEventWaitMs));
        ASSERT_EQ(capture.state(), VoiceCaptureState::ready) << capture.message().value_or("");

        const int kept = voiceWavDurationMs(*capture.result());
        const int shortestHeld = ms(beforeStop - *recording);
        const int longestHeld = ms(afterStop - beforeStart);
        EXPECT_GE(kept, shortestHeld - 100) << "held " << shortestHeld << " to " << longestHeld << " ms";
        EXPECT_LE(kept, longestHeld + 100) << "held " << shortestHeld << " to " << longestHeld << " ms";
        // The timer follows the time, in small steps, not the source's two-second blocks: never
        // ahead of it (beyond clock rounding), never far behind it when it moves.
        EXPECT_GE(static_cast<int>(timer.size()), heldMs / 250)
            << "the timer moved " << timer.size() << " times";
        EXPECT_LE(mostAheadMs, 20);
        EXPECT_LE(mostBehindMs, 250);
        // The tone source renders ahead whatever it is asked, but a microphone delivers in the
        // fragments the recording asks the server for: short ones, so that what the recording
        // holds follows what was said in small steps (Qt's own request is 50 ms).
        const std::optional<std::uint32_t> fragment = test::pulse_watch::lastRecordFragmentBytes();
        ASSERT_TRUE(fragment) << "the recording asked for no fragment size";
        EXPECT_LE(*fragment, static_cast<std::uint32_t>(kVoiceSampleRate * 2 * 20 / 1000))
            << "fragments of " << *fragment * 1000 / (kVoiceSampleRate * 2) << " ms";
    }
}

// Last: it takes the microphone away from the server.
TEST_F(VoiceAudioTest, AMicrophoneThatVanishesEndsTheRecording) {
    const char* fifo = std::getenv("LUMARET_TEST_MIC_FIFO");
    ASSERT_NE(fifo, nullptr);
    VoiceCapture capture;
    test::runTask(capture.start(), kEventWaitMs);
    ASSERT_EQ(capture.state(), VoiceCaptureState::recording) << capture.message().value_or("");
    ToneFeeder feeder(fifo);
    ASSERT_TRUE(test::waitUntil([&] { return capture.elapsedMs() > 0; }, kEventWaitMs));
    ASSERT_EQ(std::system("pactl unload-module module-pipe-source"), 0);
    ASSERT_TRUE(test::waitUntil([&] { return capture.state() == VoiceCaptureState::idle; }, kEventWaitMs));
    EXPECT_EQ(capture.message(), std::optional<std::string>("录音设备已停止，请重新录制"));
    EXPECT_TRUE(std::all_of(capture.recordingBuffer().begin(), capture.recordingBuffer().end(),
                            [](std::uint8_t byte) { return byte == 0; }));
}

// Run by the wrapper a second time, with no sound server to talk to.
TEST(VoiceAudioWithoutSoundServer, RecordingAndPlaybackFailWithTheirMessages) {
    if (std::getenv("LUMARET_EXPECT_NO_SOUND_SERVER") == nullptr) {
        GTEST_SKIP() << "run through run_with_pulseaudio.sh";
    }
    VoiceCapture capture;
    test::runTask(capture.start(), kEventWaitMs);
    EXPECT_EQ(capture.state(), VoiceCaptureState::idle);
    EXPECT_EQ(capture.message(), std::optional<std::string>("无法启动麦克风，请检查系统权限"));

    const SecretBytes wav = encodeVoiceWav(std::vector<float>(1600, 0.1F));
    VoicePlayback playback;
    std::string message;
    try {
        test::runTask(playback.play(wav), kEventWaitMs);
    } catch (const Error& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "无法播放语音，请检查音频输出设备");
    EXPECT_FALSE(playback.playing());
    EXPECT_FALSE(playback.folder());
    for (const auto& entry : std::filesystem::directory_iterator(std::getenv("XDG_RUNTIME_DIR"))) {
        EXPECT_NE(entry.path().filename().string().rfind("tarnwick-voice-", 0), 0U) << entry.path();
    }
}

} // namespace
} // namespace lumaret
