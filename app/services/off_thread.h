#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace lumaret {

// Runs a blocking call (file I/O with fsync) on `pool` (the global thread pool unless given) and
// resumes the awaiting coroutine on its own thread with the call's result or exception. `fn` must
// be copyable and must not touch objects of the calling thread.
template <class F>
QCoro::Task<std::invoke_result_t<F>> runOffThread(F fn, QThreadPool* pool = QThreadPool::globalInstance()) {
    using R = std::invoke_result_t<F>;
    struct Outcome {
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();
    pool->start([fn = std::move(fn), outcome, promise]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                outcome->value.emplace(true);
            } else {
                outcome->value.emplace(fn());
            }
        } catch (...) {
            outcome->error = std::current_exception();
        }
        promise->finish();
    });
    co_await done;
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(*outcome->value);
    }
}

} // namespace lumaret
