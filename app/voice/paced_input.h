#pragma once

#include "core/async/clock.h"
#include "core/async/life_token.h"
#include "core/async/timer_factory.h"
#include "core/bytes.h"
#include "services/pending_result.h"
#include "voice/voice_chunk_stream.h"

#include <QCoro/QCoroTask>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace lumaret {

// Between an input device and the stream of one recording. A recording must hold what was said
// from the moment the device started to the moment of stop, whatever fragments the device uses:
// - the device is read on a short period of our own, not only when it says it has data (the
//   sound server may announce data once per fragment, and a fragment can last two seconds);
// - audio is handed on no faster than the recording's time passes, so the length and the timer
//   follow the time held, also from a device that delivers ahead of time (PulseAudio's tone
//   source renders two seconds at once);
// - a stop fixes the end at the device's own position at that moment, then reads on until
//   everything recorded up to it has been handed on (what the device still held is not lost) and
//   nothing after it, or until the drain limit passes, whichever comes first. The time held since
//   the start is no measure of that end: a device that paused for a while (suspended, stalled)
//   has recorded less than the time passed, and what it delivers after the stop to make up the
//   difference was said after the stop. Abandoning ends the drain at once.
// Held audio is zero-filled once handed on or dropped. Lives on the event loop's thread.
class PacedInput {
public:
    static constexpr std::int64_t kPollMs = 20;
    // Covers the last fragment of a device with a short latency; a stop never waits longer.
    static constexpr std::int64_t kDrainLimitMs = 500;

    // Reads what the device holds now into `into` (at most `capacity` bytes); 0 when nothing.
    using Read = std::function<std::size_t(std::uint8_t* into, std::size_t capacity)>;
    // How much audio the device has recorded since it started, in bytes, whether or not it has
    // been read yet; 0 when the device cannot tell.
    using Position = std::function<std::size_t()>;

    // `frameBytes` and `sampleRate` describe the format the device really delivers.
    PacedInput(Read read, Position position, VoiceChunkStreamPtr out, int frameBytes, int sampleRate,
               std::shared_ptr<Clock> clock, std::shared_ptr<TimerFactory> timers);
    ~PacedInput();
    PacedInput(const PacedInput&) = delete;
    PacedInput& operator=(const PacedInput&) = delete;

    // The recording's time begins now; the device is read every kPollMs from here on.
    void start();
    // Reads the device and hands on what is due (also called when the device announces data).
    void poll();
    // Ends the recording at the device's position at this moment; completes once all of it has been handed on
    // or the drain limit has passed (never fails). The stream is left open for its owner to end.
    QCoro::Task<> stop();
    // Hands nothing more on and ends a running stop at once.
    void abandon();

private:
    std::size_t bytesAt(std::int64_t monotonicMs) const;
    std::size_t endAtThisMoment() const;
    void handOn();
    void complete();

    Read _read;
    Position _position;
    VoiceChunkStreamPtr _out;
    std::size_t _frameBytes;
    std::int64_t _sampleRate;
    std::shared_ptr<Clock> _clock;
    std::shared_ptr<TimerFactory> _timers;

    std::int64_t _startedMs = 0;
    // Read from the device, not yet due.
    SecretBytes _held;
    std::size_t _handedOn = 0;
    // Bytes up to the moment of stop, once stopped.
    std::optional<std::size_t> _end;
    bool _done = false;
    std::unique_ptr<Timer> _poll;
    std::unique_ptr<Timer> _drainLimit;
    PendingResult<void> _drained;
    // Reused for every read and zero-filled after it.
    std::array<std::uint8_t, 4096> _readBuffer{};
    LifeToken _life;
};

} // namespace lumaret
