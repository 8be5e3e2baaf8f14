#include "voice/paced_input.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace lumaret {

PacedInput::PacedInput(Read read, Position position, VoiceChunkStreamPtr out, int frameBytes, int sampleRate,
                       std::shared_ptr<Clock> clock, std::shared_ptr<TimerFactory> timers)
    : _read(std::move(read)), _position(std::move(position)), _out(std::move(out)),
      _frameBytes(static_cast<std::size_t>(std::max(frameBytes, 1))), _sampleRate(std::max(sampleRate, 1)),
      _clock(std::move(clock)), _timers(std::move(timers)) {}

PacedInput::~PacedInput() {
    _life.invalidate();
    abandon();
}

void PacedInput::start() {
    _startedMs = _clock->monotonicMs();
    _poll = _timers->periodic(kPollMs, [this]() { poll(); });
}

std::size_t PacedInput::bytesAt(std::int64_t monotonicMs) const {
    const std::int64_t ms = std::max<std::int64_t>(monotonicMs - _startedMs, 0);
    return static_cast<std::size_t>(ms * _sampleRate / 1000) * _frameBytes;
}

std::size_t PacedInput::endAtThisMoment() const {
    // The device has recorded at least what it delivered, whatever its position says.
    std::size_t recorded = std::max(_position ? _position() : 0, _handedOn + _held.size());
    recorded -= recorded % _frameBytes;
    // Never beyond the time held: a device that renders ahead has not recorded what comes next.
    return std::min(recorded, bytesAt(_clock->monotonicMs()));
}

void PacedInput::poll() {
    if (_done) {
        return;
    }
    const auto guard = _life.guard();
    for (;;) {
        const std::size_t count = _read(_readBuffer.data(), _readBuffer.size());
        if (!guard.alive() || _done) {
            return;
        }
        if (count == 0) {
            break;
        }
        Bytes grown(_held.size() + count);
        if (!_held.empty()) {
            std::memcpy(grown.data(), _held.data(), _held.size());
        }
        std::memcpy(grown.data() + _held.size(), _readBuffer.data(), count);
        wipe(_readBuffer.data(), count);
        _held = SecretBytes(std::move(grown)); // the old buffer wipes itself
    }
    handOn();
}

void PacedInput::handOn() {
    const std::size_t due = _end ? *_end : bytesAt(_clock->monotonicMs());
    const std::size_t allowed = due > _handedOn ? due - _handedOn : 0;
    std::size_t count = std::min(allowed, _held.size());
    count -= count % _frameBytes;
    const bool drained = _end && _handedOn + count >= *_end;
    if (count > 0) {
        // State is settled before the chunk goes out: its listener may stop or abandon from inside.
        SecretBytes chunk(ByteView(_held.data(), count));
        _held = SecretBytes(ByteView(_held.data() + count, _held.size() - count));
        _handedOn += count;
        const auto guard = _life.guard();
        const auto out = _out;
        out->add(chunk.view());
        if (!guard.alive()) {
            return;
        }
    }
    if (drained) {
        complete();
    }
}

QCoro::Task<> PacedInput::stop() {
    const PendingResult<void> drained = _drained;
    if (!_done && !_end) {
        // What the device holds now was recorded before this moment: it is read before the end is
        // fixed. Nothing recorded after the end is kept; what came before it may still be on its way.
        const auto guard = _life.guard();
        poll();
        if (guard.alive() && !_done && !_end) {
            _end = endAtThisMoment();
            _drainLimit = _timers->singleShot(kDrainLimitMs, [this]() { complete(); });
            handOn();
        }
    }
    co_await drained;
}

void PacedInput::abandon() {
    complete();
}

void PacedInput::complete() {
    if (_done) {
        return;
    }
    _done = true;
    _poll.reset();
    _drainLimit.reset();
    _held.clear();
    wipe(_readBuffer.data(), _readBuffer.size());
    _drained.resolve();
}

} // namespace lumaret
