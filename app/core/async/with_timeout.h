#pragma once

#include "core/async/shared.h"
#include "core/async/timer_factory.h"
#include "core/errors.h"

#include <QCoro/QCoroTask>

#include <coroutine>
#include <memory>
#include <optional>
#include <string>

namespace lumaret {

namespace detail {

template <class T> struct TimeoutRace {
    std::optional<StoredValue<T>> value;
    std::exception_ptr error;
    bool settled = false;
    bool timedOut = false;
    std::coroutine_handle<> waiter;

    void settle(bool byTimeout) {
        if (settled) {
            return;
        }
        settled = true;
        timedOut = byTimeout;
        if (waiter) {
            std::exchange(waiter, {}).resume();
        }
    }
};

template <class T> QCoro::Task<> feedRace(std::shared_ptr<TimeoutRace<T>> race, QCoro::Task<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            race->value.emplace();
        } else {
            race->value.emplace(co_await task);
        }
    } catch (...) {
        race->error = std::current_exception();
    }
    race->settle(false);
}

template <class T> class TimeoutAwaiter {
public:
    TimeoutAwaiter(std::shared_ptr<TimeoutRace<T>> race, TimerFactory& timers, std::int64_t ms)
        : _race(std::move(race)), _timers(timers), _ms(ms) {}

    bool await_ready() const noexcept { return _race->settled; }
    void await_suspend(std::coroutine_handle<> waiter) {
        _race->waiter = waiter;
        // The timer dies with this awaiter, i.e. as soon as the waiting coroutine goes on.
        _timer = _timers.singleShot(_ms, [race = std::weak_ptr<TimeoutRace<T>>(_race)]() {
            if (const auto live = race.lock()) {
                live->settle(true);
            }
        });
    }
    void await_resume() const noexcept {}

private:
    std::shared_ptr<TimeoutRace<T>> _race;
    TimerFactory& _timers;
    std::int64_t _ms;
    std::shared_ptr<Timer> _timer; // shared: QCoro 0.8 with g++ 12 may copy a co_awaited awaiter
};

} // namespace detail

// The task's result or failure if it ends within `ms` of `timers`' time, else TimeoutError.
// A task cannot be cancelled: after a time-out it keeps running and its outcome is dropped, so
// the work itself must re-check its owner when it resumes. `timers` is used only at the start.
template <class T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::int64_t ms, TimerFactory& timers,
                           std::string message = "操作超时") {
    auto race = std::make_shared<detail::TimeoutRace<T>>();
    detail::feedRace<T>(race, std::move(task));           // may settle at once: tasks start eagerly
    co_await detail::TimeoutAwaiter<T>(race, timers, ms); // its timer ends with this statement
    if (race->timedOut) {
        throw TimeoutError(std::move(message));
    }
    if (race->error) {
        std::rethrow_exception(race->error);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*race->value);
    }
}

} // namespace lumaret
