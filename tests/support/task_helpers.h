#pragma once

#include "services/pending_result.h"
#include "services/time_limit.h"
#include "support/run_task.h"
#include "support/test_https_server.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <typeinfo>

namespace lumaret::test {

// Starts a task and keeps its outcome for later inspection.
template <class T> PendingResult<T> start(QCoro::Task<T> task) {
    PendingResult<T> result;
    completeFrom(result, std::move(task));
    return result;
}

// Runs the event loop until the task ends and answers its value (or raises its failure).
template <class T> T run(QCoro::Task<T> task, int timeoutMs = 15000) {
    return runTask(std::move(task), timeoutMs);
}

// The failure of a finished result as type E (a copy); fails the test when there is none or it
// is of another type.
template <class E, class T> std::optional<E> failureAs(const PendingResult<T>& result) {
    if (!result.hasFailed()) {
        ADD_FAILURE() << (result.isDone() ? "expected a failure, got a result" : "still running");
        return std::nullopt;
    }
    try {
        std::rethrow_exception(result.error());
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected failure " << typeid(other).name() << ": " << other.what();
    } catch (...) {
        ADD_FAILURE() << "unexpected failure of an unknown type";
    }
    return std::nullopt;
}

// Runs the task to its end and answers its failure as type E.
template <class E, class T> std::optional<E> runFailure(QCoro::Task<T> task, int timeoutMs = 15000) {
    PendingResult<T> result = start(std::move(task));
    if (!waitUntil([&]() { return result.isDone(); }, timeoutMs)) {
        ADD_FAILURE() << "task did not finish in time";
        return std::nullopt;
    }
    return failureAs<E>(result);
}

} // namespace lumaret::test
