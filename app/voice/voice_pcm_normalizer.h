#pragma once

#include "core/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace lumaret {

// Turns what an input device delivers (16 kHz PCM16, mono or stereo, in chunks of any length)
// into whole mono samples. A stereo frame split across two chunks is carried over; nothing of
// the audio stays in the normaliser once a frame is complete or the normaliser is cleared.
class VoicePcmNormalizer {
public:
    VoicePcmNormalizer() = default;
    VoicePcmNormalizer(const VoicePcmNormalizer&) = delete;
    VoicePcmNormalizer& operator=(const VoicePcmNormalizer&) = delete;
    ~VoicePcmNormalizer() { clear(); }

    // The format the device really uses. A channel report before the first audio is taken; a
    // change of the channel count after audio arrived, or an unusable format, clears the
    // normaliser and raises a FormatError.
    void configure(int channels, bool isPcm16, int sampleRate);

    // The mono samples of `chunk` (and of the carried partial frame), 2 bytes each.
    SecretBytes add(ByteView chunk);

    // Ends the stream: clears, and raises a FormatError when a partial frame was left.
    void finish();

    // Wipes the carry and closes the normaliser for good.
    void clear() noexcept;

    int channels() const noexcept { return _channels; }
    bool closed() const noexcept { return _closed; }

private:
    int _channels = 1;
    bool _started = false;
    bool _closed = false;
    std::array<std::uint8_t, 4> _carry{};
    std::size_t _carryLength = 0;
};

} // namespace lumaret
