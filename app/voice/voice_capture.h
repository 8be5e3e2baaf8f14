#pragma once

#include "core/async/life_token.h"
#include "core/async/serial_chain.h"
#include "core/async/shared.h"
#include "core/async/timer_factory.h"
#include "core/bytes.h"
#include "voice/voice_capture_state.h"
#include "voice/voice_chunk_stream.h"
#include "voice/voice_processor.h"
#include "voice/voice_recorder.h"

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumaret {

// The recording side of the voice composer: at most 30 s of 16 kHz mono PCM from the microphone
// into one buffer allocated up front, handed on stop to the voice changer in the background;
// the changed voice (WAV) is then offered for preview and sending. The unchanged recording
// never leaves this object and the worker: every buffer that held it is zero-filled once done.
//
// Lives on the event loop's thread; listeners of changed() are notified synchronously, never
// after dispose(). Each step that waits re-checks the generation and the disposed flag, so an
// old recording, worker or device start never overwrites the state of a newer one.
class VoiceCapture : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kBufferBytes = 960000; // 30 s of 16-bit mono at 16 kHz
    static constexpr std::size_t kMinimumBytes = 3200;  // 0.1 s
    static constexpr std::int64_t kAutoFinishMs = 30000;

    // Empty arguments mean the system's microphone, the background voice changer and Qt timers.
    explicit VoiceCapture(std::shared_ptr<VoiceRecorder> recorder = {},
                          std::shared_ptr<VoiceProcessor> processor = {},
                          std::shared_ptr<TimerFactory> timers = {}, QObject* parent = nullptr);
    ~VoiceCapture() override;

    VoiceCaptureState state() const noexcept { return _state; }
    const std::optional<std::string>& message() const noexcept { return _message; }
    // The changed voice; present only in state ready. The bytes stay this object's.
    std::optional<ByteView> result() const;
    std::int64_t elapsedMs() const noexcept { return _elapsedMs; }

    // Records (also again from ready). Ignored while starting, recording or processing.
    QCoro::Task<> start();
    // Stops recording and changes the voice. Ignored outside recording.
    QCoro::Task<> finish();
    // Ends whatever runs, wipes every buffer and shows `message`; completes when the device has
    // been cancelled.
    QCoro::Task<> cancel(std::optional<std::string> message = std::nullopt);
    // Once only: cancels, then disposes the recorder; no notification follows.
    void dispose();

    // The recording buffer as it stands (for checks that it was wiped).
    ByteView recordingBuffer() const noexcept { return _buffer.view(); }

Q_SIGNALS:
    void changed();

private:
    bool current(const LifeGuard& guard, std::uint64_t generation) const noexcept;
    template <class T> QCoro::Task<T> _native(std::function<QCoro::Task<T>()> task) {
        return _chain->run<T>(std::move(task));
    }
    void _clearBuffers() noexcept;
    void _changed();
    void listenTo(VoiceChunkStreamPtr stream, std::uint64_t generation);
    void onData(ByteView chunk, std::uint64_t generation);

    static QCoro::Task<> cleanUpDevice(Shared<void> previous, std::shared_ptr<SerialChain> chain,
                                       std::shared_ptr<VoiceRecorder> recorder);
    static QCoro::Task<> disposeRecorderAfter(QCoro::Task<> cleanup, std::shared_ptr<VoiceRecorder> recorder);

    std::shared_ptr<VoiceRecorder> _recorder;
    std::shared_ptr<VoiceProcessor> _processor;
    std::shared_ptr<TimerFactory> _timers;
    std::shared_ptr<SerialChain> _chain = std::make_shared<SerialChain>();

    VoiceCaptureState _state = VoiceCaptureState::idle;
    std::optional<std::string> _message;
    std::optional<SecretBytes> _result;
    std::int64_t _elapsedMs = 0;

    SecretBytes _buffer;
    std::size_t _recorded = 0;
    std::uint64_t _generation = 0;
    bool _disposed = false;
    bool _delivering = false;
    std::unique_ptr<Timer> _autoFinish;
    VoiceChunkStreamPtr _subscription;
    Shared<void> _cleanupTail;
    LifeToken _life;
};

} // namespace lumaret
