#pragma once

#include "support/run_task.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <string>
#include <utility>

namespace lumaret::test {

inline constexpr const char* kNoFailure = "(no failure)";

// The message of the failure `call` raises when it is of kind E, or what happened instead, so
// that a table of cases can compare messages and still tell a wrong kind from a wrong text.
template <class E, class Call> std::string failureMessage(Call&& call) {
    try {
        std::forward<Call>(call)();
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& other) {
        return std::string("(other failure) ") + other.what();
    }
    return kNoFailure;
}

// The same for a task, run to its end on the event loop.
template <class E, class T> std::string taskFailureMessage(QCoro::Task<T> task, int timeoutMs = 30000) {
    return failureMessage<E>([&] { runTask(std::move(task), timeoutMs); });
}

} // namespace lumaret::test
