#pragma once

#include "core/bytes.h"
#include "services/pending_result.h"
#include "voice/platform_audio_input.h"
#include "voice/platform_audio_output.h"
#include "voice/voice_recorder.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumaret::test {

// What a recording in a format the voice path cannot take fails with.
constexpr const char* kUnsupportedRecording = "录音设备不支持 16 kHz 单声道或双声道 PCM16，请更换输入设备";

// 16-bit little-endian bytes of `samples`.
inline Bytes pcm16(const std::vector<std::int16_t>& samples) {
    Bytes bytes;
    for (const std::int16_t sample : samples) {
        const auto bits = static_cast<std::uint16_t>(sample);
        bytes.push_back(static_cast<std::uint8_t>(bits));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return bytes;
}

inline bool allZero(ByteView bytes) {
    for (const std::uint8_t byte : bytes) {
        if (byte != 0) {
            return false;
        }
    }
    return true;
}

// A microphone driven by the test: it hands out a stream the test feeds and logs every call.
class FakeRecorder final : public VoiceRecorder {
public:
    bool permission = true;
    std::exception_ptr startFailure;
    VoiceChunkStreamPtr stream;
    std::vector<std::string> calls;

    QCoro::Task<bool> hasPermission() override { co_return permission; }
    QCoro::Task<VoiceChunkStreamPtr> start() override {
        calls.push_back("start");
        if (startFailure) {
            std::rethrow_exception(startFailure);
        }
        stream = std::make_shared<VoiceChunkStream>();
        VoiceChunkStreamPtr started = stream; // co_return of a member would move it out
        co_return started;
    }
    // Set: a stop waits like a device still draining its last audio, until the listener leaves.
    bool stopDrainsUntilCancelled = false;
    // What the device still held when stopped; delivered by the stop before the stream ends.
    Bytes heldAtStop;

    QCoro::Task<> stop() override {
        calls.push_back("stop");
        if (stream && !heldAtStop.empty()) {
            stream->add(heldAtStop);
        }
        if (stopDrainsUntilCancelled && stream) {
            PendingResult<void> drained;
            stream->onCancel([drained]() mutable { drained.resolve(); });
            co_await drained;
        } else if (stream) {
            stream->close();
        }
    }
    QCoro::Task<> cancel() override {
        calls.push_back("cancel");
        co_return;
    }
    QCoro::Task<> dispose() override {
        calls.push_back("dispose");
        co_return;
    }
};

// The platform input as a test sees it: it reports `format` when a stream starts, and the test
// feeds the stream and may report a new format at any time.
class FakeAudioInput final : public PlatformAudioInput {
public:
    AudioInputFormat format{true, 16000, 1};
    VoiceChunkStreamPtr stream;
    ConfigurationCallback configuration;
    int cancels = 0;
    // Set: a stop waits like a device still draining its last audio, until the stream's listener
    // leaves or the device is cancelled.
    bool stopDrainsUntilCancelled = false;

    QCoro::Task<bool> hasPermission() override { co_return true; }
    void setConfigurationCallback(ConfigurationCallback callback) override {
        configuration = std::move(callback);
    }
    QCoro::Task<VoiceChunkStreamPtr> startStream(AudioInputRequest) override {
        stream = std::make_shared<VoiceChunkStream>();
        // Like the system's input, the stream's cancel hook ends its drain.
        PendingResult<void> drained;
        _drained = drained;
        stream->onCancel([drained]() mutable { drained.resolve(); });
        if (configuration) {
            configuration(format);
        }
        VoiceChunkStreamPtr started = stream; // co_return of a member would move it out
        co_return started;
    }
    QCoro::Task<> stop() override {
        const VoiceChunkStreamPtr stopping = stream;
        if (stopDrainsUntilCancelled && stopping) {
            const PendingResult<void> drained = _drained;
            co_await drained;
        }
        if (stopping) {
            stopping->close();
        }
    }
    QCoro::Task<> cancel() override {
        ++cancels;
        _drained.resolve();
        if (stream) {
            stream->close();
        }
        co_return;
    }
    QCoro::Task<> dispose() override { co_return; }

private:
    PendingResult<void> _drained;
};

// A player that starts at once, or when the test opens `gate`.
class FakeAudioOutput final : public PlatformAudioOutput {
public:
    CompletionCallback completion;
    std::vector<std::string> played;
    int stops = 0;
    bool disposed = false;
    std::optional<PendingResult<void>> gate;
    std::function<void(const std::string&)> onPlay;
    std::exception_ptr playFailure;

    void setCompletionCallback(CompletionCallback callback) override { completion = std::move(callback); }
    QCoro::Task<> setReleaseOnCompletion() override { co_return; }
    QCoro::Task<> play(std::string path, std::string mediaType) override {
        played.push_back(path);
        if (mediaType != "audio/wav") {
            throw std::runtime_error("unexpected media type " + mediaType);
        }
        if (onPlay) {
            onPlay(path);
        }
        if (playFailure) {
            std::rethrow_exception(playFailure);
        }
        if (gate) {
            co_await *gate;
        }
    }
    QCoro::Task<> stop() override {
        ++stops;
        co_return;
    }
    QCoro::Task<> dispose() override {
        disposed = true;
        co_return;
    }
};

} // namespace lumaret::test
