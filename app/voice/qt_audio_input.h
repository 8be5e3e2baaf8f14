#pragma once

#include "core/async/clock.h"
#include "core/async/life_token.h"
#include "core/async/timer_factory.h"
#include "voice/paced_input.h"
#include "voice/platform_audio_input.h"

#include <QAudioDevice>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>

class QAudioSource;
class QIODevice;
class QMediaDevices;
class QTimer;

namespace lumaret {

// The system's default audio input through Qt Multimedia's QAudioSource (PulseAudio). Linux
// desktops have no per-application microphone permission outside sandboxes, so the permission
// check answers yes; a missing or refused device fails the start instead. Nothing but the plain
// format is requested: Qt applies no gain control, echo cancellation or noise suppression.
// The source is asked for short fragments and read through a PacedInput, so that a recording
// holds the time it was held and a stop keeps what the source still held. Lives on the event
// loop's thread.
class QtAudioInput final : public QObject, public PlatformAudioInput {
public:
    QtAudioInput();
    ~QtAudioInput() override;

    QCoro::Task<bool> hasPermission() override;
    void setConfigurationCallback(ConfigurationCallback callback) override;
    QCoro::Task<VoiceChunkStreamPtr> startStream(AudioInputRequest request) override;
    QCoro::Task<> stop() override;
    QCoro::Task<> cancel() override;
    QCoro::Task<> dispose() override;

private:
    void stateChanged();
    void inputsChanged();
    // Stops and releases the device; the stream ends with `error`, or normally without one.
    void release(std::exception_ptr error);
    QCoro::Task<> releaseLater();
    // Releases the device on the next turn, unless a recording other than `recording` runs then.
    QCoro::Task<> releaseOnNextTurn(std::uint64_t recording);

    std::shared_ptr<Clock> _clock;
    std::shared_ptr<TimerFactory> _timers;
    ConfigurationCallback _configuration;
    std::unique_ptr<QAudioSource> _source;
    QPointer<QIODevice> _io;
    QAudioDevice _device;
    QMediaDevices* _devices = nullptr;
    QTimer* _routeCheck = nullptr;
    VoiceChunkStreamPtr _stream;
    // Shared with a stop that waits for its drain.
    std::shared_ptr<PacedInput> _paced;
    // Counts the recordings started; a device's address may be reused by the next one.
    std::uint64_t _recording = 0;
    LifeToken _life;
};

} // namespace lumaret
