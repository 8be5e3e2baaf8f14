/*
 * Writes and checks the fixed 44-byte little-endian header of mono 16 kHz PCM16 WAV, and derives a
 * duration from a total length.
 */
#include "voice/wav_header.h"

#include <cmath>
#include <cstring>

namespace lumaret {

namespace {

constexpr std::size_t kHeaderBytes = 44;

// Little-endian: the lowest byte comes first.
void put32(std::uint8_t* out, std::uint32_t value) noexcept {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void put16(std::uint8_t* out, std::uint16_t value) noexcept {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint32_t get32(ByteView in, std::size_t at) noexcept {
    return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
           static_cast<std::uint32_t>(in[at + 2]) << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
}

std::uint16_t get16(ByteView in, std::size_t at) noexcept {
    return static_cast<std::uint16_t>(in[at] | in[at + 1] << 8);
}

bool tagAt(ByteView in, std::size_t at, const char (&tag)[5]) noexcept {
    return std::memcmp(in.data() + at, tag, 4) == 0;
}

} // namespace

// For example, 16,000 samples give a data size of 32,000 and a RIFF size of 32,036.
void writeVoiceWavHeader(std::uint8_t* out, std::size_t sampleCount) noexcept {
    const auto dataSize = static_cast<std::uint32_t>(2 * sampleCount);
    std::memcpy(out, "RIFF", 4);
    put32(out + 4, dataSize + 36);
    std::memcpy(out + 8, "WAVE", 4);
    std::memcpy(out + 12, "fmt ", 4);
    put32(out + 16, 16);
    put16(out + 20, 1);     // PCM
    put16(out + 22, 1);     // mono
    put32(out + 24, 16000); // sample rate
    put32(out + 28, 32000); // byte rate
    put16(out + 32, 2);     // block align
    put16(out + 34, 16);    // bits per sample
    std::memcpy(out + 36, "data", 4);
    put32(out + 40, dataSize);
}

bool isVoiceWavHeader(ByteView wav) noexcept {
    // The RIFF size field holds size − 8 in 32 bits, so larger inputs cannot match it.
    if (wav.size() < kHeaderBytes || wav.size() - 8 > 0xFFFFFFFFu) {
        return false;
    }
    return tagAt(wav, 0, "RIFF") && tagAt(wav, 8, "WAVE") && tagAt(wav, 12, "fmt ") &&
           tagAt(wav, 36, "data") && get32(wav, 4) == wav.size() - 8 && get32(wav, 16) == 16 &&
           get16(wav, 20) == 1 && get16(wav, 22) == 1 && get32(wav, 24) == 16000 && get32(wav, 28) == 32000 &&
           get16(wav, 32) == 2 && get16(wav, 34) == 16 && get32(wav, 40) == wav.size() - kHeaderBytes;
}

// The length includes the 44-byte header, and audio is 32,000 bytes per second. For example,
// 32,044 bytes give 1,000 ms, while 32,045 bytes give 1,000.03, rounded up to 1,001.
int voiceWavDurationFromSize(std::size_t length) noexcept {
    return static_cast<int>(std::ceil(static_cast<double>(length - kHeaderBytes) * 1000.0 / 32000.0));
}

} // namespace lumaret
