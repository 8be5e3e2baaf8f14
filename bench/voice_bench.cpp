#include "voice/voice_dsp.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

namespace {

// 30 s of white noise through the whole voice changer. The "x_realtime" counter is seconds of
// audio per second of processing.
void transform30s(benchmark::State& state) {
    constexpr std::size_t kSamples = lumaret::kVoiceMaxSamples;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> sample(-20000, 20000);
    lumaret::Bytes pcm(2 * kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
        const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample(random)));
        pcm[2 * i] = static_cast<std::uint8_t>(value);
        pcm[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    double shift = 4.0;
    for (auto _ : state) {
        auto wav = lumaret::transformVoicePcm(pcm, shift);
        benchmark::DoNotOptimize(wav.data());
        shift = -shift; // alternate the two directions: they resample differently
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(kSamples) / lumaret::kVoiceSampleRate,
                           benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(transform30s)->Name("voice/transform_30s")->Unit(benchmark::kMillisecond)->UseRealTime();
