#pragma once

#include "core/async/event_queue.h"

#include <chrono>
#include <coroutine>

namespace lumaret {

// Keeps a long stretch of main-thread work from holding the event loop for more than about one
// frame: the work asks `spent()` now and then and, when it is, awaits `yield()`, which resumes it
// from the event queue once the events that came in meanwhile (input, painting) have run. The
// caller re-checks its liveness after the yield like after any other await.
class FrameBudget {
public:
    static constexpr std::chrono::milliseconds kSlice{8};
    static constexpr unsigned kStride = 32;

    // `slice`: how long the work may run between yields (tests give none, to yield at every look).
    explicit FrameBudget(std::chrono::nanoseconds slice = kSlice) : _slice(slice), _start(Clock::now()) {}

    bool spent() const { return Clock::now() - _start >= _slice; }
    // `spent()` for a loop of many small steps: the clock is read only at every `kStride`th call.
    bool tick() { return ++_ticks % kStride == 0 && spent(); }

    auto yield() {
        struct Awaiter {
            FrameBudget* budget;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> waiter) {
                detail::postToEventLoop([waiter]() { waiter.resume(); });
            }
            void await_resume() const noexcept { budget->_start = Clock::now(); }
        };
        return Awaiter{this};
    }

private:
    using Clock = std::chrono::steady_clock;
    std::chrono::nanoseconds _slice;
    Clock::time_point _start;
    unsigned _ticks = 0;
};

} // namespace lumaret
