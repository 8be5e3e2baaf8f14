#pragma once

#include "core/async/event_queue.h"
#include "core/errors.h"

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lumaret {

namespace detail {

template <class T> using StoredValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T> struct SharedState {
    std::optional<StoredValue<T>> value;
    std::exception_ptr error;
    bool done = false;
    std::vector<std::function<void()>> waiters;

    void addWaiter(std::function<void()> resume) { waiters.push_back(std::move(resume)); }

    void finish() {
        done = true;
        if (waiters.empty()) {
            return;
        }
        // One posted call resumes everybody in the order they started waiting.
        postToEventLoop([pending = std::move(waiters)]() {
            for (const auto& resume : pending) {
                resume();
            }
        });
        waiters.clear();
    }
};

// Awaits the task (which may already be finished: tasks start eagerly) and publishes its outcome.
template <class T> QCoro::Task<> driveShared(std::shared_ptr<SharedState<T>> state, QCoro::Task<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            state->value.emplace();
        } else {
            state->value.emplace(co_await task);
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->finish();
}

} // namespace detail

// The outcome of one running task that any number of coroutines can await. The task is awaited
// from construction on, so an outcome reached before anyone waits is kept. Every waiter receives
// a copy of the value or the same exception; waiters that suspended are resumed through the
// event queue, never from inside the producer's stack. Like the rest of the application it
// lives on the main thread's event loop; it takes no locks.
template <class T> class Shared {
public:
    using value_type = T;

    explicit Shared(QCoro::Task<T> task) : _state(std::make_shared<detail::SharedState<T>>()) {
        // The driver owns a reference to the state and destroys itself when the task ends.
        detail::driveShared<T>(_state, std::move(task));
    }

    bool isDone() const noexcept { return _state->done; }
    bool hasFailed() const noexcept { return _state->done && _state->error != nullptr; }
    std::exception_ptr error() const noexcept { return _state->error; }

    // The result of a finished task; rethrows its failure. Raises StateError while still running.
    decltype(auto) result() const {
        if (!_state->done) {
            throw StateError("result requested before the task finished");
        }
        if (_state->error) {
            std::rethrow_exception(_state->error);
        }
        if constexpr (!std::is_void_v<T>) {
            return static_cast<const T&>(*_state->value);
        }
    }

    // A task that completes with a copy of the result (or the failure). Safe to outlive `*this`.
    QCoro::Task<T> wait() const { return waitOn(_state); }

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<detail::SharedState<T>> state) : _state(std::move(state)) {}
        bool await_ready() const noexcept { return _state->done; }
        void await_suspend(std::coroutine_handle<> waiter) {
            _state->addWaiter([waiter]() { waiter.resume(); });
        }
        T await_resume() const {
            if (_state->error) {
                std::rethrow_exception(_state->error);
            }
            if constexpr (!std::is_void_v<T>) {
                return *_state->value;
            }
        }

    private:
        std::shared_ptr<detail::SharedState<T>> _state;
    };

    Awaiter operator co_await() const noexcept { return Awaiter(_state); }

    // Two handles are equal when they stand for the same running task.
    bool operator==(const Shared& other) const noexcept { return _state == other._state; }

private:
    static QCoro::Task<T> waitOn(std::shared_ptr<detail::SharedState<T>> state) {
        co_return co_await Awaiter(std::move(state));
    }

    std::shared_ptr<detail::SharedState<T>> _state;
};

} // namespace lumaret
