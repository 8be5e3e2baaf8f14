#pragma once

#include "core/bytes.h"
#include "voice/secret_samples.h"

#include <cstddef>
#include <span>

namespace lumaret {

// The voice changer: every recording is pitch-shifted by 3 to 5 semitones (duration kept),
// band-limited, faded, peak-limited and written as a 16 kHz mono PCM16 WAV. All functions are
// pure; each call owns its buffers, so calls may run in parallel on any thread.

inline constexpr int kVoiceSampleRate = 16000;
inline constexpr std::size_t kVoiceMaxSamples = 480000; // 30 s
inline constexpr std::size_t kVoiceMaxPcmBytes = 2 * kVoiceMaxSamples;
inline constexpr std::size_t kVoiceWavHeaderBytes = 44;
inline constexpr std::size_t kVoiceMaxWavBytes = kVoiceWavHeaderBytes + kVoiceMaxPcmBytes;

// A fresh pitch shift for one transformation: magnitude uniform in [3, 5) semitones, up or down
// with equal chance, from the system's secure random source.
double drawShift();

// The whole voice changer: PCM16 LE mono 16 kHz in, WAV out. Raises std::invalid_argument for a
// shift outside ±[3, 5] and FormatError for unusable audio. Every intermediate buffer is
// zero-filled before it returns or fails.
SecretBytes transformVoicePcm(ByteView pcm, double semitones);

// Signed 16-bit little-endian samples divided by 32768.
SecretSamples decodeVoicePcm(ByteView pcm);

// Waveform-similarity overlap-add time stretch by `ratio` that keeps the pitch; returns
// round(n * ratio) samples.
SecretSamples _stretch(std::span<const float> x, double ratio);

// `count` samples read from `y` at the positions i * ratio through a windowed-sinc interpolator.
SecretSamples resampleVoice(std::span<const float> y, std::size_t count, double ratio);

// The canonical 44-byte-header WAV of the samples, clamped to [-1, 1] and scaled by 32767.
SecretBytes encodeVoiceWav(std::span<const float> samples);

// Strict check of a changed voice made on this device; its duration in ms, rounded up.
int voiceWavDurationMs(ByteView wav);

} // namespace lumaret
