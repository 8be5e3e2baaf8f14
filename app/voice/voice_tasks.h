#pragma once

#include "core/async/ready_task.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <string>

namespace lumaret::voice_detail {

using ::lumaret::failedTask;

inline QCoro::Task<> doneTask() {
    return completedTask();
}

// Completes on a later turn of the event loop, once the current call stack has unwound.
QCoro::Task<> nextEventLoopTurn();

// The message of a FormatError, or `fallback` for any other failure.
std::string messageOr(std::exception_ptr error, const char* fallback);

// True when `error` is a VoiceCancelled.
bool isCancellation(std::exception_ptr error);

} // namespace lumaret::voice_detail
