#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>

#include <exception>
#include <optional>
#include <type_traits>

namespace lumaret::testing {

namespace detail {

template <class T> struct TaskOutcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr;
};
template <> struct TaskOutcome<void> {
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr;
};

template <class T> QCoro::Task<> capture(QCoro::Task<T> task, TaskOutcome<T>* outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            outcome->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
    if (outcome->loop != nullptr) {
        outcome->loop->quit();
    }
}

} // namespace detail

// Runs the task to its end on a local event loop and returns its result or rethrows its
// failure. (QCoro::waitFor of QCoro 0.8 never returns when the task throws.)
template <class T> T runTask(QCoro::Task<T> task) {
    detail::TaskOutcome<T> outcome;
    QEventLoop loop;
    auto runner = detail::capture(std::move(task), &outcome);
    if (!outcome.done) {
        outcome.loop = &loop;
        loop.exec();
    }
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*outcome.value);
    }
}

} // namespace lumaret::testing
