/*
 * Runs fire-and-forget coroutines and turns their failures into a report. spawn wraps the task in
 * guarded, which catches whatever it throws and passes it to the error handler. When there is no
 * handler, or the handler itself throws, it logs the failure with qCritical instead.
 * describeException gives the readable type and message used in that log.
 */
#include "core/async/spawn.h"

#include <QtGlobal>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace lumaret {

namespace {

std::string demangle(const char* name) {
    int status = 0;
    // The demangler returns a malloc'd buffer, freed here with std::free. A nonzero status falls
    // back to the raw name.
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                         &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

void report(std::exception_ptr error, const ErrorHandler& onError) {
    if (onError) {
        try {
            onError(error);
            return;
        } catch (...) {
            // A throwing handler's own failure is what gets logged, in place of the original one.
            error = std::current_exception();
        }
    }
    qCritical("unhandled failure in background task: %s", describeException(error).c_str());
}

QCoro::Task<> guarded(QCoro::Task<> task, ErrorHandler onError) {
    std::exception_ptr error;
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    // Reported outside the catch block: the handler may start new work.
    if (error) {
        report(error, onError);
    }
}

} // namespace

void spawn(QCoro::Task<> task, ErrorHandler onError) {
    // The wrapper coroutine frees itself when it ends; dropping its task does not stop it.
    guarded(std::move(task), std::move(onError));
}

std::string describeException(std::exception_ptr error) {
    if (!error) {
        return "no exception";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return demangle(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        // Not a std::exception: the ABI still gives its type, but there is no message to add.
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type != nullptr ? demangle(type->name()) : std::string("unknown exception");
    }
}

} // namespace lumaret
