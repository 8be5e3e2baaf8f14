/*
 * Converts a device's PCM16 stream at 16 kHz, mono or stereo, to mono PCM16 chunk by chunk.
 * configure sets the channel count that add uses. Bytes short of a whole frame are kept in _carry
 * between calls, so frames split across chunks are joined. A format error or finish wipes the
 * carry and closes the normalizer, after which configure and add throw.
 */
#include "voice/voice_pcm_normalizer.h"

#include "core/errors.h"

#include <algorithm>

namespace lumaret {

namespace {

constexpr int kRequiredRate = 16000;

std::int32_t readSample(const std::uint8_t* bytes) noexcept {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0]) |
                                     static_cast<std::uint16_t>(bytes[1]) << 8);
}

// (left + right) / 2 with halves rounded away from zero. The sum is odd exactly when the
// average ends in .5, so truncating (sum ± 1) / 2 gives the away-from-zero result.
std::int32_t averageAwayFromZero(std::int32_t left, std::int32_t right) noexcept {
    const std::int32_t sum = left + right;
    // Example: 3 and 4 sum to 7, giving 4; −3 and −4 give (−7−1)/2 = −4.
    const std::int32_t average = sum >= 0 ? (sum + 1) / 2 : (sum - 1) / 2;
    return std::clamp<std::int32_t>(average, -32768, 32767);
}

} // namespace

void VoicePcmNormalizer::configure(int channels, bool isPcm16, int sampleRate) {
    if (_closed) {
        throw StateError("PCM normalizer closed");
    }
    if (!isPcm16 || sampleRate != kRequiredRate || (channels != 1 && channels != 2)) {
        clear();
        throw FormatError("录音设备不支持 16 kHz 单声道或双声道 PCM16，请更换输入设备");
    }
    // The channel count may change freely until audio arrives; once started, only the same count
    // is accepted.
    if (!_started || channels == _channels) {
        _channels = channels;
        return;
    }
    clear();
    throw FormatError("录音过程中输入格式发生变化，请重新录制");
}

SecretBytes VoicePcmNormalizer::add(ByteView chunk) {
    if (_closed) {
        throw StateError("PCM normalizer closed");
    }
    if (!chunk.empty()) {
        _started = true;
    }
    const std::size_t frameSize = 2 * static_cast<std::size_t>(_channels);
    // The output size counts whole frames in carry plus chunk. Example: stereo with 2 bytes
    // carried and a 7-byte chunk gives 9/4 = 2 frames, which is 4 bytes.
    SecretBytes mono(((_carryLength + chunk.size()) / frameSize) * 2);
    std::uint8_t* out = mono.data();
    for (const std::uint8_t byte : chunk) {
        _carry[_carryLength++] = byte;
        if (_carryLength < frameSize) {
            continue;
        }
        const std::int32_t sample =
            _channels == 1 ? readSample(_carry.data())
                           : averageAwayFromZero(readSample(_carry.data()), readSample(_carry.data() + 2));
        const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample));
        *out++ = static_cast<std::uint8_t>(bits);
        *out++ = static_cast<std::uint8_t>(bits >> 8);
        // The carry is wiped after every frame, so no sample bytes linger there.
        wipe(_carry.data(), _carry.size());
        _carryLength = 0;
    }
    return mono;
}

void VoicePcmNormalizer::finish() {
    // A leftover partial frame is an error, but the carry is wiped before the throw.
    const bool partial = _carryLength > 0;
    clear();
    if (partial) {
        throw FormatError("录音数据不完整，请重新录制");
    }
}

void VoicePcmNormalizer::clear() noexcept {
    wipe(_carry.data(), _carry.size());
    _carryLength = 0;
    _closed = true;
}

} // namespace lumaret
