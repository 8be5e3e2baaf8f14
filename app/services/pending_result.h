#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lumaret {

// A result that a callback-driven producer (a reply, a socket, a channel answer, a timer) sets
// once and that coroutines await. The first outcome wins; later ones are ignored, which is what
// lets a reply, a time limit and a generation change race for the same waiter. Waiters are resumed
// through the event loop, never inside the producer's stack.
template <class T> class PendingResult {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        std::optional<Stored> value;
        std::exception_ptr error;
        bool done = false;
        std::vector<std::coroutine_handle<>> waiters;

        void finish() {
            done = true;
            auto pending = std::move(waiters);
            waiters.clear();
            for (auto handle : pending) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [handle]() { handle.resume(); }, Qt::QueuedConnection);
            }
        }
    };

public:
    PendingResult() : _state(std::make_shared<State>()) {}

    bool isDone() const noexcept { return _state->done; }
    bool hasFailed() const noexcept { return _state->done && _state->error != nullptr; }
    std::exception_ptr error() const noexcept { return _state->error; }
    // The value of a result that completed successfully.
    const Stored& value() const { return *_state->value; }

    template <class... Args> bool resolve(Args&&... args) {
        if (_state->done) {
            return false;
        }
        _state->value.emplace(std::forward<Args>(args)...);
        _state->finish();
        return true;
    }

    bool fail(std::exception_ptr error) {
        if (_state->done) {
            return false;
        }
        _state->error = std::move(error);
        _state->finish();
        return true;
    }

    template <class E> bool fail(E error) { return fail(std::make_exception_ptr(std::move(error))); }

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<State> state) : _state(std::move(state)) {}
        bool await_ready() const noexcept { return _state->done; }
        void await_suspend(std::coroutine_handle<> waiter) { _state->waiters.push_back(waiter); }
        T await_resume() const {
            if (_state->error) {
                std::rethrow_exception(_state->error);
            }
            if constexpr (std::is_void_v<T>) {
                return;
            } else if constexpr (std::is_copy_constructible_v<T>) {
                return *_state->value;
            } else {
                // A move-only result (a socket) goes to its one waiter.
                return std::move(*_state->value);
            }
        }

    private:
        std::shared_ptr<State> _state;
    };

    Awaiter operator co_await() const noexcept { return Awaiter(_state); }

    // Two handles are equal when they stand for the same result.
    bool operator==(const PendingResult& other) const noexcept { return _state == other._state; }

private:
    std::shared_ptr<State> _state;
};

} // namespace lumaret
