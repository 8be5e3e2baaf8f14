#pragma once

#include "core/async/shared.h"
#include "core/errors.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <string>

namespace lumaret::test {

// What one awaiter of a shared result saw, for tests that count finished awaiters.
struct Outcome {
    bool finished = false;
    std::optional<int> value;
    std::string error;
    std::string code; // set when the failure arrived as an ApiException
};

inline QCoro::Task<> collect(Shared<int> shared, std::shared_ptr<Outcome> out) {
    try {
        out->value = co_await shared;
    } catch (const ApiException& e) {
        out->error = e.message();
        out->code = e.code();
    } catch (const std::exception& e) {
        out->error = e.what();
    }
    out->finished = true;
}

// The same for one awaiter of a task.
inline QCoro::Task<> collect(QCoro::Task<int> task, std::shared_ptr<Outcome> out) {
    try {
        out->value = co_await task;
    } catch (const std::exception& e) {
        out->error = e.what();
    }
    out->finished = true;
}

} // namespace lumaret::test
