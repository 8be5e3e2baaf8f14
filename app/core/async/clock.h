#pragma once

#include <cstdint>

namespace lumaret {

// Time as the application reads it; injected so that tests control it.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch (wall time: may jump when the system clock is set).
    virtual std::int64_t wallMs() const = 0;
    // Milliseconds from an arbitrary origin that never goes back (for durations and deadlines).
    virtual std::int64_t monotonicMs() const = 0;
};

class SystemClock final : public Clock {
public:
    std::int64_t wallMs() const override;
    std::int64_t monotonicMs() const override;
};

// A clock that moves only when told to.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t wallMs = 1'700'000'000'000, std::int64_t monotonicMs = 0)
        : _wallMs(wallMs), _monotonicMs(monotonicMs) {}

    std::int64_t wallMs() const override { return _wallMs; }
    std::int64_t monotonicMs() const override { return _monotonicMs; }

    // Moves both clocks forward; a negative step is ignored (monotonic time never goes back).
    void advance(std::int64_t ms) {
        if (ms > 0) {
            _wallMs += ms;
            _monotonicMs += ms;
        }
    }
    // Sets the wall clock alone, as when the user changes the system time.
    void setWallMs(std::int64_t ms) { _wallMs = ms; }

private:
    std::int64_t _wallMs;
    std::int64_t _monotonicMs;
};

} // namespace lumaret
