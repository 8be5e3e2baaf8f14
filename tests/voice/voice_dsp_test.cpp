/*
 * Checks the voice-changing path with synthetic audio: helpers build little-endian PCM16 from
 * sines, seeded noise or fixed samples, and build consistent changed-voice WAVs that tests then
 * corrupt one field at a time. The transform, resampler, stretcher, decoder and encoder are fed
 * these inputs, and their results are read back by skipping the 44-byte header. Pitch is measured
 * from zero crossings and loudness from sample magnitudes. Two WAV duration readers share the
 * header mutations but expect their own refusal messages, and the random shift draw is sampled for
 * range and balance.
 */
#include "core/errors.h"
#include "voice/media_wav.h"
#include "voice/voice_dsp.h"
#include "voice/wav_header.h"

#include "support/failure_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumaret {
namespace {

// Every generated and measured signal assumes this rate: 32000 samples last 2 s, and 32 PCM16
// bytes make one millisecond.
constexpr double kRate = 16000.0;

// Writes two bytes per sample, low byte first; the cast to uint16 keeps the two's-complement bits,
// so -1 becomes 0xFF 0xFF.
Bytes pcmFromSamples(const std::vector<std::int16_t>& samples) {
    Bytes pcm(2 * samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto value = static_cast<std::uint16_t>(samples[i]);
        pcm[2 * i] = static_cast<std::uint8_t>(value);
        pcm[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return pcm;
}

Bytes sinePcm(double frequency, double amplitude, std::size_t count) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Amplitude 0.5 gives a peak near 16384, which leaves headroom below full scale.
        samples[i] = static_cast<std::int16_t>(
            std::lround(amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * frequency * i / kRate)));
    }
    return pcmFromSamples(samples);
}

// The fixed seed makes each call repeat the same noise on every run; values are uniform in
// [-amplitude, amplitude].
Bytes noisePcm(std::size_t count, int amplitude, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(-amplitude, amplitude);
    std::vector<std::int16_t> samples(count);
    for (auto& sample : samples) {
        sample = static_cast<std::int16_t>(value(random));
    }
    return pcmFromSamples(samples);
}

// Assumes the data starts right after a 44-byte header; a trailing odd byte is dropped by the
// division.
std::vector<std::int16_t> wavSamples(ByteView wav) {
    std::vector<std::int16_t> samples((wav.size() - 44) / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The int built from low and high byte is narrowed back to int16, so 0xFFFF reads as -1.
        samples[i] = static_cast<std::int16_t>(wav[44 + 2 * i] | wav[45 + 2 * i] << 8);
    }
    return samples;
}

// A well-formed changed-voice WAV of `length` bytes (all samples 0).
Bytes wavOfLength(std::size_t length) {
    Bytes wav(length, 0);
    writeVoiceWavHeader(wav.data(), (length - 44) / 2);
    // An odd length still gets size fields that agree with it.
    const auto riff = static_cast<std::uint32_t>(length - 8);
    const auto data = static_cast<std::uint32_t>(length - 44);
    std::memcpy(wav.data() + 4, &riff, 4);
    std::memcpy(wav.data() + 40, &data, 4);
    return wav;
}

// Frequency from the interpolated upward zero crossings between `from` and `to`.
double measuredFrequency(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
    std::optional<double> first;
    double last = 0;
    int crossings = 0;
    // Only negative-to-non-negative steps count; the first crossing just anchors the time, so the
    // count covers whole periods after it.
    for (std::size_t i = from; i + 1 < to; ++i) {
        if (samples[i] < 0 && samples[i + 1] >= 0) {
            // Linear interpolation between the two samples: -100 then 300 puts the crossing a
            // quarter of the way, at i + 0.25.
            const double t = i + static_cast<double>(-samples[i]) / (samples[i + 1] - samples[i]);
            if (!first) {
                first = t;
            } else {
                ++crossings;
                last = t;
            }
        }
    }
    // Periods divided by elapsed seconds: 10 periods over 533.33 samples give 10 * 16000 / 533.33
    // = 300 Hz.
    return crossings * kRate / (last - *first);
}

TEST(VoiceTransform, ShiftsThePitchAndKeepsTheDuration) {
    constexpr double kInput = 300.0;
    constexpr std::size_t kCount = 32000;
    const Bytes pcm = sinePcm(kInput, 0.5, kCount);
    for (const double semitones : {-5.0, -3.0, 3.0, 5.0}) {
        SCOPED_TRACE(semitones);
        const SecretBytes wav = transformVoicePcm(pcm, semitones);
        const auto samples = wavSamples(wav);
        // The duration is kept: the output has exactly as many samples as the input.
        ASSERT_EQ(samples.size(), kCount);
        EXPECT_EQ(samples.front(), 0);
        EXPECT_EQ(samples.back(), 0);
        // Equal-tempered ratio: +3 semitones gives 300 * 2^(3/12) ≈ 356.8 Hz, and -5 gives ≈ 224.7
        // Hz; the test allows 1% either way.
        const double expected = kInput * std::exp2(semitones / 12.0);
        // Skip the fades and the filters' settling at both ends.
        EXPECT_NEAR(measuredFrequency(samples, 3200, kCount - 3200), expected, expected * 0.01);
    }
}

TEST(VoiceTransform, ShiftOutsideThreeToFiveSemitonesIsRefused) {
    // 1600 samples are 3200 PCM bytes, so each accepted shift must yield 44 + 3200 bytes.
    const Bytes pcm = noisePcm(1600, 5000);
    for (const double accepted : {3.0, -3.0, 5.0, -5.0, 4.2}) {
        SCOPED_TRACE(accepted);
        EXPECT_EQ(transformVoicePcm(pcm, accepted).size(), 44u + 3200u);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Values just past either bound, zero, NaN and both infinities must all throw
    // invalid_argument.
    for (const double refused : {2.999, -2.999, 5.001, -5.001, 0.0, nan, inf, -inf}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(test::failureMessage<std::invalid_argument>([&] { transformVoicePcm(pcm, refused); }),
                  "Voice pitch shift must be between 3 and 5 semitones");
    }
}

TEST(VoiceTransform, InputSizeBoundaries) {
    struct Case {
        std::size_t bytes;
        const char* message; // nullptr: transformed
    };
    const char* kBadPcm = "录音必须是最长 30 秒的单声道 PCM16 音频";
    // 3200 bytes (0.1 s) is the shortest input accepted and 960000 bytes (30 s) the longest; an
    // even length just below the minimum gets the too-short message, while empty, odd or over-30-s
    // input gets the general one.
    const Case cases[] = {
        {0, kBadPcm},      {3198, "录音太短，请重新录制"},
        {3200, nullptr},   {3201, kBadPcm},
        {960000, nullptr}, {960002, kBadPcm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes pcm = noisePcm(c.bytes / 2, 8000);
        Bytes input = pcm;
        // noisePcm made floor(bytes / 2) samples, so an odd size is padded here with a single 0x11
        // byte, leaving half a sample.
        input.resize(c.bytes, 0x11);
        if (c.message == nullptr) {
            const SecretBytes wav = transformVoicePcm(input, -4.0);
            EXPECT_EQ(wav.size(), c.bytes + 44);
            // At 32 bytes per millisecond, 3200 bytes report 100 ms and 960000 bytes report 30000
            // ms.
            EXPECT_EQ(voiceWavDurationMs(wav), static_cast<int>(c.bytes / 32));
        } else {
            EXPECT_EQ(test::failureMessage<FormatError>([&] { transformVoicePcm(input, -4.0); }), c.message);
        }
    }
}

TEST(VoiceTransform, LimitsLoudResultsToNinetyFivePercentAndLeavesQuietOnesAlone) {
    const SecretBytes loud = transformVoicePcm(noisePcm(16000, 32767, 3), 3.5);
    int loudPeak = 0;
    for (const auto s : wavSamples(loud)) {
        loudPeak = std::max(loudPeak, std::abs(static_cast<int>(s)));
    }
    // Full-scale noise must end with its peak at exactly 0.95 of 32767, which rounds to 31129.
    EXPECT_EQ(loudPeak, std::lround(0.95f * 32767.0));

    // A 1 kHz tone at half scale passes the filters at nearly full level and stays there.
    const SecretBytes quiet = transformVoicePcm(sinePcm(1000, 0.5, 16000), -3.5);
    int quietPeak = 0;
    for (const auto s : wavSamples(quiet)) {
        quietPeak = std::max(quietPeak, std::abs(static_cast<int>(s)));
    }
    // The half-scale peak of 16384 must stay between about 14745 and 18022, so no gain is applied
    // to quiet input.
    EXPECT_GT(quietPeak, 0.45 * 32767);
    EXPECT_LT(quietPeak, 0.55 * 32767);
}

TEST(VoiceTransform, HighPassRemovesAConstantInput) {
    const Bytes pcm = pcmFromSamples(std::vector<std::int16_t>(8000, 16000));
    const auto samples = wavSamples(transformVoicePcm(pcm, 5.0));
    // The constant starts as a step from silence, so it passes at first.
    EXPECT_GT(*std::max_element(samples.begin(), samples.begin() + 200), 1000); // the step gets through
    // From 0.1 s onward the constant level must have decayed to within 2 of zero.
    for (std::size_t i = 1600; i < samples.size(); ++i) {
        ASSERT_LE(std::abs(samples[i]), 2) << "sample " << i;
    }
}

TEST(VoiceResample, EveryPhaseHasUnitGainAtZeroHertz) {
    const std::vector<float> constant(400, 0.25f);
    // Ratios below, at and above 1 are tried; any interpolation phase whose weights did not sum to
    // one would move the 0.25 level.
    for (const double ratio : {1.0, 0.7492, 0.93, 1.3348}) {
        SCOPED_TRACE(ratio);
        // The caller picks the output count, independent of input length and ratio.
        const SecretSamples out = resampleVoice(constant, 280, ratio);
        ASSERT_EQ(out.size(), 280u);
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_NEAR(out[i], 0.25f, 1e-6f) << "sample " << i;
        }
    }
}

TEST(VoiceResample, ReadsFarPastTheEndAsTheLastSample) {
    // Positions beyond any index type still read the last sample, like every index past the end.
    const std::vector<float> ramp = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    // Ratios so large that position times ratio exceeds any integer index; outputs there must
    // still clamp to the final 0.5.
    for (const double ratio : {1e6, 1e300, std::numeric_limits<double>::max()}) {
        SCOPED_TRACE(ratio);
        const SecretSamples out = resampleVoice(ramp, 3, ratio);
        ASSERT_EQ(out.size(), 3u);
        // Only outputs 1 and 2 are checked.
        EXPECT_NEAR(out[1], 0.5f, 1e-6f);
        EXPECT_NEAR(out[2], 0.5f, 1e-6f);
    }
}

TEST(VoiceResample, RefusesInvalidDimensions) {
    const std::vector<float> some(10, 0.1f);
    const std::vector<float> none;
    struct Case {
        const std::vector<float>* input;
        std::size_t count;
        double ratio;
    };
    // The cases are empty input, zero count, a count of 960001, and a ratio that is zero,
    // negative, NaN or infinite; the finite huge ratios of the previous test are accepted.
    const Case cases[] = {
        {&none, 10, 1.0},
        {&some, 0, 1.0},
        {&some, 960001, 1.0},
        {&some, 10, 0.0},
        {&some, 10, -1.0},
        {&some, 10, std::numeric_limits<double>::quiet_NaN()},
        {&some, 10, std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " " << c.ratio);
        EXPECT_EQ(
            test::failureMessage<std::invalid_argument>([&] { resampleVoice(*c.input, c.count, c.ratio); }),
            "Invalid resampling dimensions");
    }
}

TEST(VoiceStretch, LengthIsRoundedHalfAwayFromZero) {
    const std::vector<float> input(2001, 0.1f);
    // Length is input times factor, rounded half away from zero: 2001 * 0.75 = 1500.75 gives 1501,
    // and 2001 * 1.5 = 3001.5 gives 3002.
    EXPECT_EQ(_stretch(input, 0.75).size(), 1501u); // 1500.75
    EXPECT_EQ(_stretch(input, 1.5).size(), 3002u);  // 3001.5
    // 3 * 0.5 = 1.5 is an exact half and rounds up to 2.
    EXPECT_EQ(_stretch(std::vector<float>(3, 0.1f), 0.5).size(), 2u);
}

TEST(VoicePcm, DecodesSignedLittleEndianOver32768) {
    // Little-endian pairs: 0x8000 = -32768 gives -1.0, 0x7FFF gives 32767/32768, 0x0001 gives
    // 1/32768, and 0xFFFF = -1 gives -1/32768; dividing by 32768 means +1.0 is never produced.
    const Bytes pcm = {0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0xFF};
    const SecretSamples x = decodeVoicePcm(pcm);
    ASSERT_EQ(x.size(), 4u);
    EXPECT_EQ(x[0], -1.0f);
    EXPECT_EQ(x[1], 32767.0f / 32768.0f);
    EXPECT_EQ(x[2], 1.0f / 32768.0f);
    EXPECT_EQ(x[3], -1.0f / 32768.0f);
}

TEST(VoiceWavEncoding, WritesTheExactHeaderAndRoundedClampedSamples) {
    // Samples are clamped to ±1 and scaled by 32767, so -1 and -2 both give -32767. Also 0.5 gives
    // 16383.5, rounded to 16384, and 0.25 gives 8191.75, rounded to 8192.
    const std::vector<float> samples = {1.0f, -1.0f, -2.0f, 3.0f, 0.5f, -0.5f, 0.0f, 0.25f};
    const SecretBytes wav = encodeVoiceWav(samples);
    // Expected header: RIFF size 52 = 60 - 8, a 16-byte fmt chunk, format 1, one channel, rate
    // 0x3E80 = 16000, byte rate 0x7D00 = 32000, block align 2, 16 bits, data size 16 for 8
    // samples.
    const std::uint8_t header[44] = {'R', 'I', 'F',  'F',  52,  0,   0,    0,    'W', 'A', 'V',
                                     'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                     1,   0,   0x80, 0x3E, 0,   0,   0x00, 0x7D, 0,   0,   2,
                                     0,   16,  0,    'd',  'a', 't', 'a',  16,   0,   0,   0};
    ASSERT_EQ(wav.size(), 60u);
    EXPECT_EQ(std::memcmp(wav.data(), header, 44), 0);
    const std::vector<std::int16_t> expected = {32767, -32767, -32767, 32767, 16384, -16384, 0, 8192};
    EXPECT_EQ(wavSamples(wav), expected);
}

TEST(VoiceWavEncoding, RefusesEmptyOversizeAndNonFiniteInput) {
    // Empty input gets the same message as oversize input.
    EXPECT_EQ(test::failureMessage<FormatError>([] { encodeVoiceWav({}); }),
              "语音不能超过 30 秒，请重新录制");
    EXPECT_EQ(test::failureMessage<FormatError>([] { encodeVoiceWav(std::vector<float>(480001, 0.0f)); }),
              "语音不能超过 30 秒，请重新录制");
    // 480000 samples (30 s at 16 kHz) is the largest accepted: 960000 data bytes plus 44 header
    // bytes.
    EXPECT_EQ(encodeVoiceWav(std::vector<float>(480000, 0.0f)).size(), 960044u);
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(test::failureMessage<FormatError>([&] {
                      encodeVoiceWav(std::vector<float>{0.1f, bad, 0.2f});
                  }),
                  "无效音频样本");
    }
}

// Header mutations shared by both readers' tables.
Bytes withExtraChunk() {
    // A "LIST" chunk of 4 bytes before "data": valid RIFF, but not the one layout accepted.
    Bytes wav = wavOfLength(56);
    const std::uint8_t chunk[] = {'L', 'I', 'S', 'T', 4,   0,   0, 0, 'x', 'x',
                                  'x', 'x', 'd', 'a', 't', 'a', 4, 0, 0,   0};
    // Overwrites the data header at offset 36: LIST and its 4 payload bytes fill 36 to 47, then a
    // data chunk of size 4 fills 48 to 55, so all 56 bytes agree.
    std::memcpy(wav.data() + 36, chunk, sizeof chunk);
    return wav;
}

// Starts from a consistent WAV and overwrites bytes at `offset`, so each case breaks just the
// field it names.
Bytes withField(std::size_t length, std::size_t offset, std::vector<std::uint8_t> bytes) {
    Bytes wav = wavOfLength(length);
    std::memcpy(wav.data() + offset, bytes.data(), bytes.size());
    return wav;
}

Bytes stereo() {
    // Channels, byte rate and block align change together, so the header stays self-consistent and
    // is refused only for being stereo.
    Bytes wav = wavOfLength(48);
    wav[22] = 2;                    // channels
    wav[28] = 0x00, wav[29] = 0xFA; // byte rate 64000
    wav[32] = 4;                    // block align
    return wav;
}

TEST(VoiceWavDuration, StrictReaderOfOwnVoices) {
    const char* kInvalid = "无效的变声语音";
    struct Case {
        const char* name;
        Bytes wav;
        int duration; // 0: refused
    };
    // Durations round partial milliseconds up: 46 bytes is one sample (0.0625 ms) giving 1, 76
    // bytes is 16 samples (exactly 1 ms) giving 1, and 78 bytes is 17 samples giving 2. A header
    // without samples is refused, as is 960046 bytes, one sample past 30 s.
    const Case cases[] = {
        {"46 bytes", wavOfLength(46), 1},
        {"76 bytes", wavOfLength(76), 1},
        {"78 bytes", wavOfLength(78), 2},
        {"30 s", wavOfLength(960044), 30000},
        {"header only", wavOfLength(44), 0},
        {"short", Bytes(20, 0), 0},
        {"odd length", wavOfLength(47), 0},
        {"over 30 s", wavOfLength(960046), 0},
        {"extra chunk", withExtraChunk(), 0},
        {"stereo", stereo(), 0},
        {"RIFX", withField(48, 0, {'R', 'I', 'F', 'X'}), 0},
        {"riff size", withField(48, 4, {41, 0, 0, 0}), 0},
        {"data size", withField(48, 40, {2, 0, 0, 0}), 0},
        {"float format", withField(48, 20, {3, 0}), 0},
        {"8 kHz", withField(48, 24, {0x40, 0x1F}), 0},
        {"8 bits", withField(48, 34, {8, 0}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.duration > 0) {
            EXPECT_EQ(voiceWavDurationMs(c.wav), c.duration);
        } else {
            EXPECT_EQ(test::failureMessage<FormatError>([&] { voiceWavDurationMs(c.wav); }), kInvalid);
        }
    }
}

TEST(MediaWavDuration, ChecksSizeThenHeaderThenDuration) {
    const char* kSize = "语音长度无效，变声语音最多 30 秒";
    const char* kFormat = "语音不是受支持的音频格式";
    const char* kTooLong = "变声语音超过 30 秒，请重新录制较短内容";
    struct Case {
        const char* name;
        Bytes wav;
        int duration;        // when accepted
        const char* message; // when refused
    };
    // Size comes first: 45 bytes and 1048562 bytes get the size message before any header check.
    // 1048560 bytes passes size and header and fails only on duration, and an odd data size passes
    // size but fails as a format.
    const Case cases[] = {
        {"46 bytes", wavOfLength(46), 1, nullptr},
        {"30 s", wavOfLength(960044), 30000, nullptr},
        {"45 bytes", wavOfLength(45), 0, kSize},
        {"30.00006 s", wavOfLength(960046), 0, kTooLong},
        {"largest plaintext", wavOfLength(1048560), 0, kTooLong},
        {"over the media limit, no header", Bytes(1048562, 0), 0, kSize},
        {"odd data size", wavOfLength(47), 0, kFormat},
        {"extra chunk", withExtraChunk(), 0, kFormat},
        {"stereo", stereo(), 0, kFormat},
        {"WAVF", withField(48, 8, {'W', 'A', 'V', 'F'}), 0, kFormat},
        {"fmt without blank", withField(48, 12, {'f', 'm', 't', 0}), 0, kFormat},
        {"riff size", withField(48, 4, {0, 0, 0, 0}), 0, kFormat},
        {"data size", withField(48, 40, {6, 0, 0, 0}), 0, kFormat},
        {"format chunk size", withField(48, 16, {18, 0}), 0, kFormat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message == nullptr) {
            EXPECT_EQ(MediaWav::durationMs(c.wav), c.duration);
        } else {
            EXPECT_EQ(test::failureMessage<FormatError>([&] { MediaWav::durationMs(c.wav); }), c.message);
        }
    }
}

TEST(VoiceShiftDraw, CoversBothDirectionsAndTheWholeRange) {
    int up = 0;
    double smallest = 10;
    double largest = 0;
    // 2000 draws must all have magnitude in [3, 5). About half must go upward (800 to 1200 of
    // them), and both ends of the range must be approached within 0.1.
    for (int i = 0; i < 2000; ++i) {
        const double s = drawShift();
        ASSERT_GE(std::abs(s), 3.0);
        ASSERT_LT(std::abs(s), 5.0);
        up += s > 0 ? 1 : 0;
        smallest = std::min(smallest, std::abs(s));
        largest = std::max(largest, std::abs(s));
    }
    EXPECT_GT(up, 800);
    EXPECT_LT(up, 1200);
    EXPECT_LT(smallest, 3.1);
    EXPECT_GT(largest, 4.9);
}

} // namespace
} // namespace lumaret
