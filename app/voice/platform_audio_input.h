#pragma once

#include "voice/voice_chunk_stream.h"

#include <QCoro/QCoroTask>

#include <functional>

namespace lumaret {

// What is asked of the input device: 16-bit PCM at 16 kHz, one channel, 128 kbit/s, and none
// of the voice processing a device may offer (it would colour the voice before it is changed).
struct AudioInputRequest {
    int sampleRate = 16000;
    int channels = 1;
    int bitRate = 128000;
    bool autoGain = false;
    bool echoCancel = false;
    bool noiseSuppress = false;
};

// What the device really delivers.
struct AudioInputFormat {
    bool pcm16 = false;
    int sampleRate = 0;
    int channels = 0;
};

// The platform's microphone recorder. Its stream delivers raw chunks of any length in the
// reported format, pauses while the system suspends the input, and ends when the device stops
// (stop, cancel, device loss or a change of the default input). It reports the format it
// really uses before the first chunk.
class PlatformAudioInput {
public:
    using ConfigurationCallback = std::function<void(const AudioInputFormat&)>;

    virtual ~PlatformAudioInput() = default;

    virtual QCoro::Task<bool> hasPermission() = 0;
    virtual void setConfigurationCallback(ConfigurationCallback callback) = 0;
    virtual QCoro::Task<VoiceChunkStreamPtr> startStream(AudioInputRequest request) = 0;
    // Completes once the stream has delivered what was recorded up to the call (and nothing after).
    virtual QCoro::Task<> stop() = 0;
    virtual QCoro::Task<> cancel() = 0;
    virtual QCoro::Task<> dispose() = 0;
};

} // namespace lumaret
