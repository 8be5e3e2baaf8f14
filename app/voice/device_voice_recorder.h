#pragma once

#include "voice/platform_audio_input.h"
#include "voice/voice_pcm_normalizer.h"
#include "voice/voice_recorder.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace lumaret {

// The microphone through the platform's input device. Whatever the device delivers goes
// through a VoicePcmNormalizer, so the capture sees mono samples only; a device format that
// cannot be used fails the stream with the normaliser's message.
class DeviceVoiceRecorder final : public VoiceRecorder {
public:
    using InputFactory = std::function<std::unique_ptr<PlatformAudioInput>()>;

    // `makeInput` builds the platform recorder on first use; empty means the system's audio input.
    explicit DeviceVoiceRecorder(InputFactory makeInput = {});
    ~DeviceVoiceRecorder() override;

    QCoro::Task<bool> hasPermission() override;
    QCoro::Task<VoiceChunkStreamPtr> start() override;
    QCoro::Task<> stop() override;
    QCoro::Task<> cancel() override;
    QCoro::Task<> dispose() override;

private:
    // Shared with running calls and the stream's handlers, which may outlive the recorder.
    struct State {
        InputFactory makeInput;
        std::unique_ptr<PlatformAudioInput> device;
        std::shared_ptr<VoicePcmNormalizer> normalizer;
        std::exception_ptr pendingConfigurationError;
        std::uint64_t generation = 0;
    };

    static PlatformAudioInput& _device(State& state);
    static QCoro::Task<VoiceChunkStreamPtr> startIn(std::shared_ptr<State> state);
    static QCoro::Task<> cancelDevice(std::shared_ptr<State> state);
    static QCoro::Task<> endIn(std::shared_ptr<State> state, bool dispose);
    // The mono stream over the device's stream for the recording of generation `generation`.
    static VoiceChunkStreamPtr _normalize(const std::shared_ptr<State>& state, VoiceChunkStreamPtr source,
                                          std::shared_ptr<VoicePcmNormalizer> normalizer,
                                          std::uint64_t generation);

    std::shared_ptr<State> _state;
};

} // namespace lumaret
