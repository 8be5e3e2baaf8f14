#pragma once

#include "core/async/life_token.h"
#include "voice/platform_audio_input.h"

#include <QAudioDevice>
#include <QObject>
#include <QPointer>

#include <array>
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
// Lives on the event loop's thread.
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
    void readAvailable();
    void stateChanged();
    void inputsChanged();
    // Stops and releases the device; the stream ends with `error`, or normally without one.
    void release(std::exception_ptr error);
    QCoro::Task<> releaseLater();
    QCoro::Task<> releaseOnNextTurn();

    ConfigurationCallback _configuration;
    std::unique_ptr<QAudioSource> _source;
    QPointer<QIODevice> _io;
    QAudioDevice _device;
    QMediaDevices* _devices = nullptr;
    QTimer* _routeCheck = nullptr;
    VoiceChunkStreamPtr _stream;
    // Reused for every read and zero-filled after each delivery.
    std::array<std::uint8_t, 4096> _readBuffer{};
    LifeToken _life;
};

} // namespace lumaret
