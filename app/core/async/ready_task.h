#pragma once

#include <QCoro/QCoroTask>

#include <exception>
#include <type_traits>

namespace lumaret {

// A task that is already done, for calls that have nothing to do.
inline QCoro::Task<> completedTask() {
    co_return;
}

// A task that has already failed with `error`, for calls that refuse before any work starts.
template <class T = void> QCoro::Task<T> failedTask(std::exception_ptr error) {
    std::rethrow_exception(error);
    if constexpr (std::is_void_v<T>) {
        co_return;
    } else {
        co_return T();
    }
}

} // namespace lumaret
