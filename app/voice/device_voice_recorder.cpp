/*
 * Wraps a platform audio input so that each recording reaches callers as a stream of normalised
 * samples. All state lives in a shared State, which coroutines reach through a strong copy and
 * stream handlers through weak pointers, so both can outlive the recorder. start, cancel, dispose
 * and the destructor each increment State::generation; handlers captured with an older generation
 * end their output quietly. A device format the normalizer rejects is parked in
 * pendingConfigurationError, and the next data, end or error callback fails the stream with it.
 */
#include "voice/device_voice_recorder.h"

#include "core/async/spawn.h"
#include "core/errors.h"
#include "voice/qt_audio_input.h"

#include <utility>

namespace lumaret {

DeviceVoiceRecorder::DeviceVoiceRecorder(InputFactory makeInput) : _state(std::make_shared<State>()) {
    // An empty factory falls back to QtAudioInput; the device itself is built only on first use by
    // _device.
    _state->makeInput = makeInput ? std::move(makeInput) : InputFactory([] {
        return std::unique_ptr<PlatformAudioInput>(std::make_unique<QtAudioInput>());
    });
}

DeviceVoiceRecorder::~DeviceVoiceRecorder() {
    // A stream still open falls silent: its handlers see a newer generation.
    ++_state->generation;
    if (_state->normalizer) {
        // The normalizer is cleared before it is dropped, as at every point where one is released.
        _state->normalizer->clear();
        _state->normalizer.reset();
    }
}

PlatformAudioInput& DeviceVoiceRecorder::_device(State& state) {
    // Built once and reused by every later call.
    if (!state.device) {
        state.device = state.makeInput();
    }
    return *state.device;
}

QCoro::Task<bool> DeviceVoiceRecorder::hasPermission() {
    // A strong copy keeps the state alive across the suspension even if the recorder is destroyed.
    auto state = _state;
    co_return co_await _device(*state).hasPermission();
}

QCoro::Task<VoiceChunkStreamPtr> DeviceVoiceRecorder::start() {
    return startIn(_state);
}

QCoro::Task<VoiceChunkStreamPtr> DeviceVoiceRecorder::startIn(std::shared_ptr<State> state) {
    // The new generation silences the handlers of any earlier recording.
    const std::uint64_t generation = ++state->generation;
    if (state->normalizer) {
        state->normalizer->clear();
    }
    auto normalizer = std::make_shared<VoicePcmNormalizer>();
    state->normalizer = normalizer;
    // Reset so that an earlier recording's format failure cannot fail this one.
    state->pendingConfigurationError = nullptr;

    PlatformAudioInput& device = _device(*state);
    std::weak_ptr<State> weak = state;
    // The callback acts only while the state is alive, for this generation and normalizer, and
    // before any error is parked, so only the first configuration error of the current recording
    // counts.
    device.setConfigurationCallback([weak, generation, normalizer](const AudioInputFormat& format) {
        const auto current = weak.lock();
        if (!current || current->generation != generation || current->normalizer != normalizer ||
            current->pendingConfigurationError) {
            return;
        }
        try {
            normalizer->configure(format.channels, format.pcm16, format.sampleRate);
        } catch (const FormatError&) {
            // Reported through the stream; the device is stopped so that no unusable audio flows.
            current->pendingConfigurationError = std::current_exception();
            // Only a FormatError cancels the device; other exceptions are parked without stopping
            // it.
            spawn(cancelDevice(current));
        } catch (...) {
            current->pendingConfigurationError = std::current_exception();
        }
    });

    std::exception_ptr failure;
    try {
        VoiceChunkStreamPtr source = co_await device.startStream(AudioInputRequest{});
        // On failure the code below clears this call's normalizer, drops it only if no newer start
        // replaced it, and rethrows.
        co_return _normalize(state, std::move(source), normalizer, generation);
    } catch (...) {
        failure = std::current_exception();
    }
    normalizer->clear();
    if (state->normalizer == normalizer) {
        state->normalizer.reset();
    }
    std::rethrow_exception(failure);
}

VoiceChunkStreamPtr DeviceVoiceRecorder::_normalize(const std::shared_ptr<State>& state,
                                                    VoiceChunkStreamPtr source,
                                                    std::shared_ptr<VoicePcmNormalizer> normalizer,
                                                    std::uint64_t generation) {
    // The device's stream keeps the mono stream alive for as long as it delivers to it.
    auto out = std::make_shared<VoiceChunkStream>();
    // Held weakly: the device stream's handlers hold `out`, so a strong pointer back would tie the
    // two streams to each other.
    std::weak_ptr<VoiceChunkStream> weakSource = source;
    std::weak_ptr<State> weak = state;

    // Drops the normalizer from the state only if it is still the current one.
    auto release = [weak, normalizer]() {
        normalizer->clear();
        if (const auto current = weak.lock(); current && current->normalizer == normalizer) {
            current->normalizer.reset();
        }
    };
    // A state already destroyed also counts as stale.
    auto stale = [weak, generation]() {
        const auto current = weak.lock();
        return !current || current->generation != generation;
    };
    auto pending = [weak]() -> std::exception_ptr {
        const auto current = weak.lock();
        return current ? current->pendingConfigurationError : nullptr;
    };
    // Ends the mono stream with `error` (or quietly) and stops listening to the device. The
    // device's cancel hook stays: it ends a stop that is still draining the device.
    auto end = [out, weakSource, release](std::exception_ptr error) {
        release();
        if (const auto source = weakSource.lock()) {
            source->cancel();
        }
        error ? out->fail(error) : out->close();
    };

    // A consumer cancelling the output releases the normalizer and cancels the device stream
    // without closing `out`.
    out->onCancel([weakSource, release]() {
        release();
        if (const auto source = weakSource.lock()) {
            source->cancel();
        }
    });

    // A superseded recording ends quietly, one with a bad device format ends with its error.
    auto endedEarly = [stale, pending, end]() {
        if (stale()) {
            end(nullptr);
            return true;
        }
        if (const auto error = pending()) {
            end(error);
            return true;
        }
        return false;
    };

    VoiceChunkStream::Handlers handlers;
    handlers.data = [out, normalizer, endedEarly, end](ByteView chunk) {
        if (endedEarly()) {
            return;
        }
        SecretBytes mono;
        try {
            mono = normalizer->add(chunk);
        } catch (...) {
            end(std::current_exception());
            return;
        }
        // An empty result means nothing is ready to forward yet.
        if (!mono.empty()) {
            out->add(mono.view());
        }
        // `mono` is zero-filled here, once it has been delivered.
    };
    // A parked format error is reported in place of the device's error, since the device was
    // cancelled because of it.
    handlers.error = [stale, pending, end](std::exception_ptr error) {
        if (stale()) {
            end(nullptr);
            return;
        }
        const auto configuration = pending();
        end(configuration ? configuration : error);
    };
    handlers.end = [normalizer, endedEarly, end]() {
        if (endedEarly()) {
            return;
        }
        try {
            // An exception from finish fails the output; otherwise the output closes.
            normalizer->finish();
        } catch (...) {
            end(std::current_exception());
            return;
        }
        end(nullptr);
    };
    // Listening starts only after every handler is in place.
    source->listen(std::move(handlers));
    return out;
}

// Does nothing if the device was never built.
QCoro::Task<> DeviceVoiceRecorder::cancelDevice(std::shared_ptr<State> state) {
    try {
        if (state->device) {
            co_await state->device->cancel();
        }
    } catch (...) {
        // The pending format error is what the recording reports; a failed cancel adds nothing.
    }
}

// Leaves the generation unchanged, so the current stream's handlers still run and end the output
// from whatever the device delivers last.
QCoro::Task<> DeviceVoiceRecorder::stop() {
    auto state = _state;
    if (state->device) {
        co_await state->device->stop();
    }
}

QCoro::Task<> DeviceVoiceRecorder::cancel() {
    return endIn(_state, false);
}

QCoro::Task<> DeviceVoiceRecorder::dispose() {
    return endIn(_state, true);
}

QCoro::Task<> DeviceVoiceRecorder::endIn(std::shared_ptr<State> state, bool dispose) {
    // The generation is bumped before the await, so any handler firing during the device's cancel
    // or dispose ends its output quietly.
    ++state->generation;
    if (state->normalizer) {
        state->normalizer->clear();
        state->normalizer.reset();
    }
    if (!state->device) {
        co_return;
    }
    if (dispose) {
        co_await state->device->dispose();
    } else {
        co_await state->device->cancel();
    }
}

} // namespace lumaret
