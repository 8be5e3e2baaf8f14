#pragma once

#include "core/bytes.h"

#include <cstddef>
#include <cstdint>

namespace lumaret {

// The one WAV layout a changed voice has: "RIFF" size "WAVE", a 16-byte "fmt " chunk for PCM,
// 1 channel, 16,000 Hz, 16 bits, then "data" with the samples. Nothing else is written or read.

// Writes the 44 header bytes for `sampleCount` samples at `out`.
void writeVoiceWavHeader(std::uint8_t* out, std::size_t sampleCount) noexcept;

// True when `wav` is at least 44 bytes long and its header is exactly the layout above for its
// length (both size fields agree with the length).
bool isVoiceWavHeader(ByteView wav) noexcept;

// (length - 44) * 1000 / 32000 ms, rounded up.
int voiceWavDurationFromSize(std::size_t length) noexcept;

} // namespace lumaret
