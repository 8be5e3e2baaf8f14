/*
 * Drives one microphone recording through the states idle, starting, recording, processing and
 * ready, using coroutines on the event loop. start checks permission, starts the device through
 * the serial chain and listens to its chunk stream. onData copies chunks into the fixed buffer.
 * finish can be reached from the caller, the 30 s timer or a full buffer; it stops the device and
 * hands a copy of the PCM to the processor. After every await, current() compares a captured
 * generation (which cancel bumps), the disposed flag and the life guard; device cancels are
 * chained through _cleanupTail so that each waits for the one before, and a later start waits for
 * all of them.
 */
#include "voice/voice_capture.h"

#include "core/async/qt_timer_factory.h"
#include "core/async/spawn.h"
#include "core/errors.h"
#include "voice/device_voice_recorder.h"
#include "voice/local_voice_processor.h"
#include "voice/voice_dsp.h"
#include "voice/voice_tasks.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace lumaret {

namespace {

constexpr const char* kNoPermission = "需要麦克风权限才能录制变声语音，可在系统设置中开启";
constexpr const char* kStartFailed = "无法启动麦克风，请检查系统权限";
constexpr const char* kInterrupted = "录音中断，请重新录制";
constexpr const char* kDeviceStopped = "录音设备已停止，请重新录制";
constexpr const char* kTooShort = "录音太短，请至少说一句话后再停止";
constexpr const char* kProcessingFailed = "变声处理失败，请重新录制";

} // namespace

// Each empty pointer is replaced by its default implementation. The buffer is allocated once at
// its full 30 s size, and the clean-up tail starts as an already finished task so that the first
// start has nothing to wait for.
VoiceCapture::VoiceCapture(std::shared_ptr<VoiceRecorder> recorder, std::shared_ptr<VoiceProcessor> processor,
                           std::shared_ptr<TimerFactory> timers, QObject* parent)
    : QObject(parent), _recorder(recorder ? std::move(recorder) : std::make_shared<DeviceVoiceRecorder>()),
      _processor(processor ? std::move(processor) : std::make_shared<LocalVoiceProcessor>()),
      _timers(timers ? std::move(timers) : std::make_shared<QtTimerFactory>()), _buffer(kBufferBytes),
      _cleanupTail(voice_detail::doneTask()) {}

// Once dispose has run, invalidating the token turns every callback, timer and coroutine that
// holds a guard from this object into a no-op.
VoiceCapture::~VoiceCapture() {
    dispose();
    _life.invalidate();
}

std::optional<ByteView> VoiceCapture::result() const {
    if (!_result) {
        return std::nullopt;
    }
    return _result->view();
}

// A waiting step stays in charge only while the object lives, is not disposed, and no cancel or
// newer start has bumped the generation.
bool VoiceCapture::current(const LifeGuard& guard, std::uint64_t generation) const noexcept {
    return guard.alive() && !_disposed && _generation == generation;
}

void VoiceCapture::_clearBuffers() noexcept {
    wipe(_buffer.data(), _buffer.size());
    _recorded = 0;
    _elapsedMs = 0;
    if (_result) {
        _result->clear();
        _result.reset();
    }
}

void VoiceCapture::_changed() {
    // dispose sets _disposed before calling cancel, so that cancel emits nothing.
    if (!_disposed) {
        Q_EMIT changed();
    }
}

QCoro::Task<> VoiceCapture::start() {
    if (_disposed || _state == VoiceCaptureState::starting || _state == VoiceCaptureState::recording ||
        _state == VoiceCaptureState::processing) {
        co_return;
    }
    const auto guard = _life.guard();
    // Claiming a new generation here makes any older start or finish that is still waiting fail
    // its current() check.
    const std::uint64_t generation = ++_generation;
    // A start right after a cancel waits for that cancel's device clean-up.
    const Shared<void> cleanup = _cleanupTail;
    co_await cleanup;
    if (!current(guard, generation)) {
        co_return;
    }
    _clearBuffers();
    _message.reset();
    _state = VoiceCaptureState::starting;
    _changed();

    std::exception_ptr failure;
    try {
        const auto recorder = _recorder;
        const bool allowed = co_await recorder->hasPermission();
        if (!allowed) {
            throw FormatError(kNoPermission);
        }
        if (!current(guard, generation)) {
            co_return;
        }
        // The device start is queued on the serial chain, and the lambda checks again when its
        // turn comes. A start cancelled while queued therefore fails with VoiceCancelled instead
        // of opening the device.
        auto started = _native<VoiceChunkStreamPtr>([this, guard, generation, recorder]() {
            if (!current(guard, generation)) {
                return voice_detail::failedTask<VoiceChunkStreamPtr>(
                    std::make_exception_ptr(VoiceCancelled()));
            }
            return recorder->start();
        });
        VoiceChunkStreamPtr stream = co_await std::move(started);
        if (!current(guard, generation)) {
            co_return;
        }
        _state = VoiceCaptureState::recording;
        // Chunks are accepted from here until finish has stopped the device.
        _delivering = true;
        listenTo(std::move(stream), generation);
        // After 30 s the timer ends the recording through finish, which returns at once if a full
        // buffer already ended it.
        _autoFinish = _timers->singleShot(kAutoFinishMs, [this, guard, generation]() {
            if (current(guard, generation)) {
                spawn(finish());
            }
        });
        _changed();
    } catch (...) {
        failure = std::current_exception();
    }
    // Failures of an outdated start are dropped. A current one ends in cancel with a message taken
    // from the failure by messageOr, with kStartFailed passed as the fallback.
    if (failure && current(guard, generation)) {
        cancel(voice_detail::messageOr(failure, kStartFailed));
    }
}

void VoiceCapture::listenTo(VoiceChunkStreamPtr stream, std::uint64_t generation) {
    const auto guard = _life.guard();
    _subscription = stream;
    VoiceChunkStream::Handlers handlers;
    // Only the guard is checked here; onData itself rejects an old generation or a stopped
    // delivery.
    handlers.data = [this, guard, generation](ByteView chunk) {
        if (guard.alive()) {
            onData(chunk, generation);
        }
    };
    handlers.error = [this, guard, generation](std::exception_ptr error) {
        if (guard.alive() && _generation == generation) {
            cancel(voice_detail::messageOr(error, kInterrupted));
        }
    };
    handlers.end = [this, guard, generation]() {
        // An end that arrives after finish has moved the state to processing is ignored.
        if (guard.alive() && _generation == generation && _state == VoiceCaptureState::recording) {
            cancel(std::string(kDeviceStopped));
        }
    };
    stream->listen(std::move(handlers));
}

void VoiceCapture::onData(ByteView chunk, std::uint64_t generation) {
    if (_generation != generation || !_delivering) {
        return;
    }
    // Audio beyond the 30 s the buffer holds is dropped.
    const std::size_t count = std::min(chunk.size(), kBufferBytes - _recorded);
    if (count > 0) {
        std::memcpy(_buffer.data() + _recorded, chunk.data(), count);
        _recorded += count;
    }
    // The rate is 32000 bytes per second (16 kHz × 2 bytes); for example, 48000 bytes give 1500
    // ms.
    _elapsedMs = static_cast<std::int64_t>(_recorded) * 1000 / 32000;
    _changed();
    // A full buffer finishes at once.
    if (_recorded == kBufferBytes) {
        spawn(finish());
    }
}

QCoro::Task<> VoiceCapture::finish() {
    if (_disposed || _state != VoiceCaptureState::recording) {
        co_return;
    }
    const auto guard = _life.guard();
    const std::uint64_t generation = _generation;
    // The state moves to processing before any await, so the timer, a full buffer or a second call
    // that reaches finish again returns at the top.
    _autoFinish.reset();
    _state = VoiceCaptureState::processing;
    _changed();

    std::exception_ptr failure;
    try {
        const auto recorder = _recorder;
        // The stop goes through the same chain as the start, so it runs after it.
        auto stopped = _native<void>([recorder]() { return recorder->stop(); });
        co_await std::move(stopped);
        if (!current(guard, generation)) {
            co_return;
        }
        // Delivery ends only once the stop has completed, so chunks the device flushes while
        // stopping are still kept.
        _delivering = false;
        if (auto subscription = std::exchange(_subscription, nullptr)) {
            subscription->cancel();
        }
        // subscription->cancel() runs the producer's cancel hook synchronously, so currency is
        // checked again.
        if (!current(guard, generation)) {
            co_return;
        }
        // 3200 bytes is 0.1 s; an odd count would split a sample.
        if (_recorded < kMinimumBytes || _recorded % 2 != 0) {
            throw FormatError(kTooShort);
        }
        // The only copy of the recording: it goes to the worker, which wipes it.
        SecretBytes pcm(ByteView(_buffer.data(), _recorded));
        // The buffer is wiped right after the copy, so only the worker holds the audio.
        wipe(_buffer.data(), _buffer.size());
        _recorded = 0;
        const auto processor = _processor;
        auto processing = processor->process(std::move(pcm));
        SecretBytes wav = co_await std::move(processing);
        if (!current(guard, generation)) {
            co_return; // `wav` is wiped on the way out
        }
        // Called only for its check: a malformed WAV throws and ends in the catch below.
        voiceWavDurationMs(wav);
        _result.emplace(std::move(wav));
        _state = VoiceCaptureState::ready;
        _changed();
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancellation comes from a cancel that has already reset the state, so it is not reported
    // again.
    if (failure && current(guard, generation) && !voice_detail::isCancellation(failure)) {
        cancel(voice_detail::messageOr(failure, kProcessingFailed));
    }
}

QCoro::Task<> VoiceCapture::cancel(std::optional<std::string> message) {
    // Bumping the generation makes every waiting start and finish, and every stale stream handler,
    // return without touching state.
    ++_generation;
    _autoFinish.reset();
    _delivering = false;
    _processor->cancel();
    _clearBuffers();
    _state = VoiceCaptureState::idle;
    _message = std::move(message);
    // The listener leaves at once, before the device is cancelled in its turn: a stop still
    // draining the device ends then, so the device cancel never waits for the drain.
    if (auto subscription = std::exchange(_subscription, nullptr)) {
        subscription->cancel();
    }
    // Each clean-up awaits the previous tail and then queues the device cancel on the serial
    // chain. Device cancels therefore run in order, after any queued start or stop.
    _cleanupTail = Shared<void>(cleanUpDevice(_cleanupTail, _chain, _recorder));
    _changed();
    return _cleanupTail.wait();
}

QCoro::Task<> VoiceCapture::cleanUpDevice(Shared<void> previous, std::shared_ptr<SerialChain> chain,
                                          std::shared_ptr<VoiceRecorder> recorder) {
    co_await previous; // a clean-up never fails
    try {
        auto cancelled = chain->run<void>([recorder]() { return recorder->cancel(); });
        co_await std::move(cancelled);
    } catch (...) {
        // The device is left to its own clean-up; the capture is idle either way.
    }
}

void VoiceCapture::dispose() {
    if (_disposed) {
        return;
    }
    _disposed = true;
    // Because _disposed is already set, this cancel emits nothing. Its task is handed on so that
    // the recorder is disposed only after the device cancel.
    auto cleanup = cancel();
    spawn(disposeRecorderAfter(std::move(cleanup), _recorder));
    // Drops every connection to changed(), so no listener hears from this object again.
    disconnect(this, &VoiceCapture::changed, nullptr, nullptr);
}

QCoro::Task<> VoiceCapture::disposeRecorderAfter(QCoro::Task<> cleanup,
                                                 std::shared_ptr<VoiceRecorder> recorder) {
    // A failed clean-up still lets the recorder be disposed.
    try {
        co_await std::move(cleanup);
    } catch (...) {
    }
    try {
        co_await recorder->dispose();
    } catch (...) {
        // Nothing is listening any more.
    }
}

} // namespace lumaret
