#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>

namespace lumaret {

// A scheduled timer. Destroying the handle cancels it; so does cancel(). A handle may be
// destroyed or cancelled from inside its own callback.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
    // True while the timer can still fire (a one-shot timer stops being active as it fires).
    virtual bool active() const = 0;
};

// Makes timers on the application's event loop; injected so that tests drive time by hand.
class TimerFactory {
public:
    virtual ~TimerFactory() = default;
    // Calls `callback` once after `ms` milliseconds (negative counts as 0).
    virtual std::unique_ptr<Timer> singleShot(std::int64_t ms, std::function<void()> callback) = 0;
    // Calls `callback` every `intervalMs` milliseconds until cancelled (at least every 1 ms).
    virtual std::unique_ptr<Timer> periodic(std::int64_t intervalMs, std::function<void()> callback) = 0;
};

// Completes after `ms` milliseconds of `timers`' time. The factory is used only when the call
// starts; the sleep never ends if the factory is destroyed first.
QCoro::Task<> sleep(TimerFactory& timers, std::int64_t ms);

} // namespace lumaret
