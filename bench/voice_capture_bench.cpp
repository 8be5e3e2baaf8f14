#include "bench_application.h"
#include "core/async/spawn.h"
#include "voice/local_voice_processor.h"
#include "voice/voice_capture.h"
#include "voice/voice_dsp.h"
#include "voice/voice_recorder.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>

namespace {

using lumaret::bench::ensureApplication;

// A microphone whose stream the benchmark fills directly.
class BenchRecorder final : public lumaret::VoiceRecorder {
public:
    lumaret::VoiceChunkStreamPtr stream;

    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<lumaret::VoiceChunkStreamPtr> start() override {
        stream = std::make_shared<lumaret::VoiceChunkStream>();
        lumaret::VoiceChunkStreamPtr started = stream;
        co_return started;
    }
    QCoro::Task<> stop() override {
        stream->close();
        co_return;
    }
    QCoro::Task<> cancel() override { co_return; }
    QCoro::Task<> dispose() override { co_return; }
};

void runUntil(const std::function<bool()>& done) {
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// From the stop of a 30 s recording to the changed voice being ready: the hand-off to the worker
// thread, the transformation and the reply. Compare with voice/transform_30s of the same run.
void captureToReady(benchmark::State& state) {
    ensureApplication();
    // One sample short of 30 s, so that the full buffer does not finish the recording by itself.
    constexpr std::size_t kBytes = lumaret::kVoiceMaxPcmBytes - 2;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> sample(-20000, 20000);
    lumaret::Bytes pcm(kBytes);
    for (std::size_t i = 0; i + 1 < kBytes; i += 2) {
        const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample(random)));
        pcm[i] = static_cast<std::uint8_t>(value);
        pcm[i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    auto recorder = std::make_shared<BenchRecorder>();
    double shift = 4.0;
    auto processor = std::make_shared<lumaret::LocalVoiceProcessor>([&shift] {
        shift = -shift; // both directions, as in voice/transform_30s
        return shift;
    });
    lumaret::VoiceCapture capture(recorder, processor);
    for (auto _ : state) {
        state.PauseTiming();
        lumaret::spawn(capture.start());
        runUntil([&] { return capture.state() == lumaret::VoiceCaptureState::recording; });
        recorder->stream->add(pcm);
        state.ResumeTiming();

        lumaret::spawn(capture.finish());
        runUntil([&] { return capture.state() != lumaret::VoiceCaptureState::processing; });
        if (capture.state() != lumaret::VoiceCaptureState::ready) {
            state.SkipWithError("the capture did not become ready");
            break;
        }
    }
    capture.dispose();
}

} // namespace

BENCHMARK(captureToReady)->Name("voice/capture_to_ready")->Unit(benchmark::kMillisecond)->UseRealTime();
