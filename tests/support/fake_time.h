#pragma once

#include "core/async/clock.h"
#include "core/async/fake_timer_factory.h"
#include "core/async/timer_factory.h"
#include "core/errors.h"
#include "support/run_task.h"

#include <cstdint>
#include <functional>

#include <QCoro/QCoroTask>

namespace lumaret::test {

// A fake clock with its timers, for tests that run long waits instantly.
struct FakeTime {
    FakeClock clock;
    FakeTimerFactory timers{clock};

    // Fires timers one due time after another, delivering posted events in between, until
    // `done()` holds or no timer is due within `limitMs`.
    void runUntil(const std::function<bool()>& done, std::int64_t limitMs = 3'600'000) {
        const std::int64_t end = clock.monotonicMs() + limitMs;
        drainEvents();
        while (!done()) {
            const auto due = timers.nextDueMs();
            if (!due || *due > end) {
                return;
            }
            timers.advance(*due - clock.monotonicMs());
            drainEvents();
        }
    }
};

// A value that arrives `ms` after the call, on `timers`' time.
inline QCoro::Task<int> valueAfter(TimerFactory* timers, int ms, int value) {
    co_await sleep(*timers, ms);
    co_return value;
}

// A service failure (code "busy") that arrives `ms` after the call.
inline QCoro::Task<int> failAfter(TimerFactory* timers, int ms) {
    co_await sleep(*timers, ms);
    throw ApiException("服务暂时不可用", "busy", 503);
}

} // namespace lumaret::test
