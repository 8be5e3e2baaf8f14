#pragma once

#include "core/errors.h"
#include "services/pending_result.h"

#include <QCoro/QCoroTask>
#include <QTimer>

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

// The outcome of `task`, or TimeoutError when it has none after `limit`. The task itself is not
// cancelled; its late outcome is dropped.
template <class T> QCoro::Task<T> withTimeLimit(QCoro::Task<T> task, std::chrono::milliseconds limit) {
    PendingResult<T> result;
    completeFrom(result, std::move(task));
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout,
                     [result]() mutable { result.fail(TimeoutError("The operation timed out")); });
    timer.start(limit);
    co_return co_await result;
}

} // namespace lumaret
