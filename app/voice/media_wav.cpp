#include "voice/media_wav.h"

#include "core/errors.h"
#include "voice/wav_header.h"

#include <cstddef>

namespace lumaret {

namespace {

constexpr std::size_t kMinBytes = 46;
// The largest plaintext whose encryption (plus the 16-byte tag) fits the 1 MiB media limit.
constexpr std::size_t kMaxBytes = 1048576 - 16;
constexpr int kMaxDurationMs = 30000;

} // namespace

int MediaWav::durationMs(ByteView wav) {
    if (wav.size() < kMinBytes || wav.size() > kMaxBytes) {
        throw FormatError("语音长度无效，变声语音最多 30 秒");
    }
    // The header check ties the data size to the length; an odd data size is refused as well.
    if (!isVoiceWavHeader(wav) || (wav.size() - 44) % 2 != 0) {
        throw FormatError("语音不是受支持的音频格式");
    }
    const int duration = voiceWavDurationFromSize(wav.size());
    if (duration < 1 || duration > kMaxDurationMs) {
        throw FormatError("变声语音超过 30 秒，请重新录制较短内容");
    }
    return duration;
}

} // namespace lumaret
