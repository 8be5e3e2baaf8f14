#pragma once

#include <QCoro/QCoroTask>

#include <exception>
#include <string>
#include <type_traits>

namespace lumaret::voice_detail {

// A task that has already failed with `error`, for calls that refuse before any work starts.
template <class T = void> QCoro::Task<T> failedTask(std::exception_ptr error) {
    std::rethrow_exception(error);
    if constexpr (std::is_void_v<T>) {
        co_return;
    } else {
        co_return T();
    }
}

inline QCoro::Task<> doneTask() {
    co_return;
}

// Completes on a later turn of the event loop, once the current call stack has unwound.
QCoro::Task<> nextEventLoopTurn();

// The message of a FormatError, or `fallback` for any other failure.
std::string messageOr(std::exception_ptr error, const char* fallback);

// True when `error` is a VoiceCancelled.
bool isCancellation(std::exception_ptr error);

} // namespace lumaret::voice_detail
