#pragma once

#include "core/async/timer_factory.h"
#include "core/async/with_timeout.h"
#include "core/errors.h"
#include "services/pending_result.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <string>

namespace lumaret {

// Runs `task` to its end and hands its outcome to `result`, unless `result` already has one.
template <class T> QCoro::Task<> completeFrom(PendingResult<T> result, QCoro::Task<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            result.resolve();
        } else {
            result.resolve(co_await task);
        }
    } catch (...) {
        result.fail(std::current_exception());
    }
}

// A task that completes with a copy of the result.
template <class T> QCoro::Task<T> awaitResult(PendingResult<T> result) {
    co_return co_await result;
}

// The Qt timers of limits that tests shorten by duration rather than fake time.
TimerFactory& qtTimers();

// The outcome of `task`, or TimeoutError when it has none after `limit`. The task itself is not
// cancelled; its late outcome is dropped.
template <class T>
QCoro::Task<T> withTimeLimit(QCoro::Task<T> task, std::chrono::milliseconds limit,
                             TimerFactory& timers = qtTimers()) {
    return withTimeout(std::move(task), limit.count(), timers);
}

} // namespace lumaret
