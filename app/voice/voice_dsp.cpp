/*
 * Implements the voice changer as a pipeline. PCM16 is decoded to floats and time-stretched by the
 * pitch ratio with overlap-add. The result is resampled back to the original length, so the pitch
 * moves while the duration stays. It is then high-passed, low-passed, faded at both ends and
 * peak-limited before being encoded as a WAV. The ratio is 2^(semitones/12): at +4 semitones it is
 * about 1.26, so the stretch makes the signal 1.26 times longer and reading it at steps of 1.26
 * gives n samples at a higher pitch. drawShift supplies a random shift from OpenSSL's RAND_bytes.
 */
#include "voice/voice_dsp.h"

#include "core/errors.h"
#include "voice/wav_header.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace lumaret {

namespace {

constexpr double kMinShift = 3.0;
constexpr double kMaxShift = 5.0;
constexpr std::size_t kMinTransformSamples = 1600; // 0.1 s

// Time stretch.
constexpr std::ptrdiff_t kWindow = 640;
// The output advances 320 samples (20 ms at 16 kHz) per step. Each placed window is 640 samples
// long, so consecutive windows overlap by one hop.
constexpr std::ptrdiff_t kHop = 320;
// Candidates are searched up to 128 samples either side of the natural position, at every 2nd
// sample.
constexpr std::ptrdiff_t kSearch = 128;
constexpr std::ptrdiff_t kSearchStep = 2;
constexpr std::ptrdiff_t kTemplateStep = 4; // correlate every 4th sample of the first hop

// Interpolator.
constexpr int kPhases = 256;
// The interpolator table holds 256 fractional phases of 64 taps each. Tap 31 sits on the base
// sample, so a phase reads 31 samples before it and 32 after.
constexpr int kTaps = 64;
constexpr int kCentreTap = 31;
constexpr std::size_t kMaxResampleCount = 960000;

// Filter pass.
constexpr double kHighPassHz = 90.0;
constexpr double kLowPassHz = 5800.0;
// The gain ramps linearly from 0 over the first and last 80 samples.
constexpr double kFadeSamples = 80.0; // 5 ms
constexpr double kPeakLimit = 0.95;

std::uint64_t secureRandom64() {
    std::uint64_t value = 0;
    // RAND_bytes returns 1 only on success; any other result throws, so no shift is ever built
    // from an unfilled value.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
        throw CryptoError("secure random source failed");
    }
    return value;
}

// Half away from zero, as std::lround does, kept in the signed range of the callers.
std::ptrdiff_t roundAway(double value) {
    return static_cast<std::ptrdiff_t>(std::lround(value));
}

} // namespace

double drawShift() {
    // 53 random bits give every double in [0, 1) on the 2^-53 grid with equal chance.
    const double u = static_cast<double>(secureRandom64() >> 11) * 0x1.0p-53;
    const bool up = (secureRandom64() & 1U) != 0;
    // u in [0, 1) gives a magnitude in [3, 5); for example, u = 0.5 gives 4 semitones.
    const double magnitude = kMinShift + (kMaxShift - kMinShift) * u;
    return up ? magnitude : -magnitude;
}

SecretSamples decodeVoicePcm(ByteView pcm) {
    // Rejects empty input, a trailing half sample, and more than 960000 bytes (30 s).
    if (pcm.empty() || pcm.size() % 2 != 0 || pcm.size() > kVoiceMaxPcmBytes) {
        throw FormatError("录音必须是最长 30 秒的单声道 PCM16 音频");
    }
    SecretSamples x(pcm.size() / 2);
    for (std::size_t k = 0; k < x.size(); ++k) {
        // The samples are little-endian, low byte first. Example: bytes 0x00, 0x80 give -32768,
        // which maps to exactly -1.0.
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * k]) |
                                                      static_cast<std::uint16_t>(pcm[2 * k + 1]) << 8);
        x[k] = static_cast<float>(sample / 32768.0);
    }
    return x;
}

SecretSamples _stretch(std::span<const float> x, double ratio) {
    const auto n = static_cast<std::ptrdiff_t>(x.size());
    // Example: n = 16000 at ratio 1.26 gives a length of 20160.
    const std::ptrdiff_t length = roundAway(static_cast<double>(n) * ratio);
    // The extra kWindow samples give the last window room past length; they are zeroed and cut off
    // at the end.
    const std::ptrdiff_t total = length + kWindow;
    SecretSamples out(static_cast<std::size_t>(total));
    float* o = out.data();

    // The first window is copied unchanged, so output hop 0 needs no search.
    std::copy_n(x.data(), std::min(kWindow, n), o);
    const std::ptrdiff_t maxStart = std::max<std::ptrdiff_t>(0, n - kWindow);

    for (std::ptrdiff_t i = kHop; i < length; i += kHop) {
        // natural is the input position matching output position i; for example, i = 320 at ratio
        // 1.26 gives 254.
        const std::ptrdiff_t natural = roundAway(static_cast<double>(i) / ratio);
        // best starts clamped so that it stays valid when the search range is empty (first > last,
        // as when n < kWindow).
        std::ptrdiff_t best = std::clamp<std::ptrdiff_t>(natural, 0, maxStart);
        double bestScore = -std::numeric_limits<double>::infinity();

        const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, natural - kSearch);
        const std::ptrdiff_t last = std::min(n - kWindow, natural + kSearch);
        for (std::ptrdiff_t j = first; j <= last; j += kSearchStep) {
            double energy = 1e-12;
            double dot = 0.0;
            // Only the candidate's first hop is compared, at every 4th sample, against the output
            // already there, which is the tail of the previous window.
            for (std::ptrdiff_t k = 0; k < kHop; k += kTemplateStep) {
                const double v = x[static_cast<std::size_t>(j + k)];
                energy += v * v;
                dot += static_cast<double>(o[i + k]) * v;
            }
            // This is a normalised correlation with a tiny penalty per sample of distance, so
            // among equal scores the candidate nearest the natural position wins.
            const double score = dot / std::sqrt(energy) - static_cast<double>(std::abs(j - natural)) * 1e-8;
            if (score > bestScore) {
                best = j;
                bestScore = score;
            }
        }

        // Raised-cosine cross-fade over the first hop, plain copy over the second.
        for (std::ptrdiff_t k = 0; k < kWindow && i + k < total; ++k) {
            const std::ptrdiff_t source = best + k;
            // Samples past the input's end read as silence.
            const double v = source < n ? static_cast<double>(x[static_cast<std::size_t>(source)]) : 0.0;
            if (k < kHop) {
                const double w = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(k) / kHop);
                o[i + k] = static_cast<float>(static_cast<double>(o[i + k]) * (1.0 - w) + v * w);
            } else {
                o[i + k] = static_cast<float>(v);
            }
        }
    }

    // The slack is zeroed before truncation, so no audio remains in the cut-off part.
    std::fill(o + length, o + total, 0.0f);
    out.truncate(static_cast<std::size_t>(length));
    return out;
}

SecretSamples resampleVoice(std::span<const float> y, std::size_t count, double ratio) {
    if (y.empty() || !std::isfinite(ratio) || !(ratio > 0.0) || count < 1 || count > kMaxResampleCount) {
        throw std::invalid_argument("Invalid resampling dimensions");
    }

    // Cut-off in cycles per input sample; lowered for a shift up so that the faster read does
    // not alias.
    const double fc = 0.45 / std::max(ratio, 1.0);
    std::vector<double> table(static_cast<std::size_t>(kPhases) * kTaps);
    for (int p = 0; p < kPhases; ++p) {
        double* taps = table.data() + static_cast<std::size_t>(p) * kTaps;
        double sum = 0.0;
        for (int t = 0; t < kTaps; ++t) {
            const double d = static_cast<double>(t - kCentreTap) - static_cast<double>(p) / kPhases;
            // At d = 0 the sinc limit 2·fc replaces the 0/0 quotient.
            const double h = std::abs(d) < 1e-9
                                 ? 2.0 * fc
                                 : std::sin(2.0 * std::numbers::pi * fc * d) / (std::numbers::pi * d);
            // A Blackman window in d with a half-width of 32 taps.
            const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * d / 32.0) +
                             0.08 * std::cos(2.0 * std::numbers::pi * d / 32.0);
            taps[t] = h * w;
            sum += taps[t];
        }
        // Unit gain at 0 Hz for every phase.
        for (int t = 0; t < kTaps; ++t) {
            taps[t] /= sum;
        }
    }

    const auto last = static_cast<std::ptrdiff_t>(y.size()) - 1;
    SecretSamples out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Example: with ratio 1.26, output 10 reads at 12.6, giving base 12, fraction 0.6 and
        // phase floor(153.6) = 153.
        const double pos = static_cast<double>(i) * ratio;
        const double base = std::floor(pos);
        // A position too large for a fraction (or infinite) sits on a whole sample.
        const double fraction = std::isfinite(pos) ? pos - base : 0.0;
        const int p = std::clamp(static_cast<int>(std::floor(fraction * kPhases)), 0, kPhases - 1);
        const double* taps = table.data() + static_cast<std::size_t>(p) * kTaps;
        // Past the end every tap reads the last sample, so a huge position is cut down to one
        // just beyond the taps' reach before it becomes an index.
        const double farEnough = static_cast<double>(y.size()) + kTaps;
        const auto start = static_cast<std::ptrdiff_t>(std::min(base, farEnough)) - kCentreTap;
        double acc = 0.0;
        // Fast path, taken when all 64 taps fall inside the input.
        if (start >= 0 && start + kTaps - 1 <= last) {
            const float* s = y.data() + start;
            for (int t = 0; t < kTaps; ++t) {
                acc += static_cast<double>(s[t]) * taps[t];
            }
        } else {
            // Near the ends the first and the last sample stand in for the missing ones.
            for (int t = 0; t < kTaps; ++t) {
                const std::ptrdiff_t index = std::clamp<std::ptrdiff_t>(start + t, 0, last);
                acc += static_cast<double>(y[static_cast<std::size_t>(index)]) * taps[t];
            }
        }
        out[i] = static_cast<float>(acc);
    }
    return out;
}

SecretBytes encodeVoiceWav(std::span<const float> samples) {
    if (samples.empty() || samples.size() > kVoiceMaxSamples) {
        throw FormatError("语音不能超过 30 秒，请重新录制");
    }
    SecretBytes wav(kVoiceWavHeaderBytes + 2 * samples.size());
    writeVoiceWavHeader(wav.data(), samples.size());
    std::uint8_t* out = wav.data() + kVoiceWavHeaderBytes;
    for (const float sample : samples) {
        if (!std::isfinite(sample)) {
            throw FormatError("无效音频样本");
        }
        const double clamped = std::clamp(static_cast<double>(sample), -1.0, 1.0);
        // Scaling by 32767 maps ±1.0 to ±32767, so -1.0 never becomes -32768.
        const auto value =
            static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clamped * 32767.0)));
        *out++ = static_cast<std::uint8_t>(value & 0xFF);
        *out++ = static_cast<std::uint8_t>(value >> 8);
    }
    return wav;
}

SecretBytes transformVoicePcm(ByteView pcm, double semitones) {
    // Magnitudes of 3 through 5 inclusive are accepted, which covers every value drawShift yields.
    if (!std::isfinite(semitones) || std::abs(semitones) < kMinShift || std::abs(semitones) > kMaxShift) {
        throw std::invalid_argument("Voice pitch shift must be between 3 and 5 semitones");
    }
    // Every buffer below is a SecretSamples, so it is zero-filled on return and on failure alike.
    SecretSamples x = decodeVoicePcm(pcm);
    const std::size_t n = x.size();
    // 1600 samples is 0.1 s at 16 kHz.
    if (n < kMinTransformSamples) {
        throw FormatError("录音太短，请重新录制");
    }
    const double r = std::exp2(semitones / 12.0);

    SecretSamples stretched = _stretch(x.span(), r);
    SecretSamples z = resampleVoice(stretched.span(), n, r);
    // The input and stretched buffers are wiped as soon as the resampled copy exists, before
    // filtering starts.
    x.clear();
    stretched.clear();

    // One-pole coefficients: a = exp(-2π·90/16000) ≈ 0.965 sets the high-pass, and b does the same
    // at 5800 Hz for the low-pass.
    const double a = std::exp(-2.0 * std::numbers::pi * kHighPassHz / kVoiceSampleRate);
    const double b = std::exp(-2.0 * std::numbers::pi * kLowPassHz / kVoiceSampleRate);
    double hp = 0.0;
    double lp = 0.0;
    double previous = 0.0;
    double peak = 0.0;
    const double last = static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const double input = z[i];
        // A first-order high-pass, hp = a·(hp + x − previous x), which removes DC and content
        // below about 90 Hz.
        hp = a * (hp + input - previous);
        previous = input;
        lp += (1.0 - b) * (hp - lp);
        const double position = static_cast<double>(i);
        // The fade gain is min(i, n−1−i)/80, capped at 1; for example, i = 40 gives 0.5, and the
        // first and last samples get 0.
        const double gain = std::min(1.0, std::min(position, last - position) / kFadeSamples);
        z[i] = static_cast<float>(gain * lp);
        peak = std::max(peak, static_cast<double>(std::abs(z[i])));
    }
    // Scaling happens only above 0.95; for example, a peak of 1.2 multiplies every sample by about
    // 0.79.
    if (peak > kPeakLimit) {
        const double scale = kPeakLimit / peak;
        for (std::size_t i = 0; i < n; ++i) {
            z[i] = static_cast<float>(static_cast<double>(z[i]) * scale);
        }
    }
    return encodeVoiceWav(z.span());
}

int voiceWavDurationMs(ByteView wav) {
    // Size and header are both checked: the header plus at least one sample, at most 30 s, and an
    // even length.
    if (wav.size() < kVoiceWavHeaderBytes + 2 || wav.size() > kVoiceMaxWavBytes || wav.size() % 2 != 0 ||
        !isVoiceWavHeader(wav)) {
        throw FormatError("无效的变声语音");
    }
    return voiceWavDurationFromSize(wav.size());
}

} // namespace lumaret
