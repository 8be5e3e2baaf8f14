#pragma once

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <string>

namespace lumaret {

using ErrorHandler = std::function<void(std::exception_ptr)>;

// Lets a started task run to its end without anyone awaiting it. A failure goes to `onError`;
// without a handler (or when the handler itself throws) it is reported on stderr through
// qCritical with the exception's type and message, so no failure disappears silently.
void spawn(QCoro::Task<> task, ErrorHandler onError = {});

namespace detail {
template <class T> QCoro::Task<> discardValue(QCoro::Task<T> task) {
    co_await task;
}
} // namespace detail

// The same for a task with a value, which is dropped.
template <class T> void spawn(QCoro::Task<T> task, ErrorHandler onError = {}) {
    spawn(detail::discardValue<T>(std::move(task)), std::move(onError));
}

// An error handler for work whose failure changes nothing (a best-effort close or retry).
inline void ignoreFailure(std::exception_ptr) {}

// "<type>: <what()>" for an exception, for reports that must not lose the failure's kind.
std::string describeException(std::exception_ptr error);

} // namespace lumaret
