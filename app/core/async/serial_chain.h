#pragma once

#include "core/async/shared.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace lumaret {

namespace detail {

template <class R> struct TaskValue;
template <class T> struct TaskValue<QCoro::Task<T>> { using type = T; };

} // namespace detail

// Runs the work appended to it one after another: each piece starts once the previous one has
// ended, successfully or not. The caller receives its own piece's result or failure; the chain
// itself never fails, so a failing piece does not stop the ones after it.
class SerialChain {
public:
    SerialChain() = default;
    SerialChain(const SerialChain&) = delete;
    SerialChain& operator=(const SerialChain&) = delete;

    // `work` is called when its turn comes (at once when the chain is idle) and is kept alive
    // until its task ends. The returned task may be dropped: the work runs anyway.
    template <class T> QCoro::Task<T> run(std::function<QCoro::Task<T>()> work) {
        Shared<T> outcome(step<T>(_tail, std::move(work)));
        _tail = Shared<void>(settle<T>(outcome));
        return outcome.wait();
    }

    // Lets `chain.run([] { return someCoroutine(); })` deduce the result type.
    template <class F>
    requires(!std::is_same_v<std::decay_t<F>, std::function<std::invoke_result_t<F&>()>>)
        std::invoke_result_t<F&> run(F work) {
        using Value = typename detail::TaskValue<std::invoke_result_t<F&>>::type;
        return run<Value>(std::function<QCoro::Task<Value>()>(std::move(work)));
    }

private:
    template <class T>
    static QCoro::Task<T> step(std::optional<Shared<void>> previous, std::function<QCoro::Task<T>()> work) {
        if (previous) {
            co_await *previous; // never fails: see settle()
        }
        co_return co_await work();
    }

    template <class T> static QCoro::Task<> settle(Shared<T> outcome) {
        try {
            co_await outcome;
        } catch (...) {
            // The caller receives this failure through its own task; the chain goes on.
        }
    }

    std::optional<Shared<void>> _tail;
};

} // namespace lumaret
