/*
 * Small helpers for voice tasks: yielding to a later event-loop turn and classifying an
 * exception_ptr by rethrowing it.
 */
#include "voice/voice_tasks.h"

#include "core/errors.h"
#include "services/pending_result.h"

#include <QCoreApplication>
#include <QTimer>

#include <string>

namespace lumaret::voice_detail {

QCoro::Task<> nextEventLoopTurn() {
    PendingResult<void> turn;
    // A zero-delay single shot posts to the event queue, so the resolve happens only after the
    // current stack unwinds.
    QTimer::singleShot(0, QCoreApplication::instance(), [turn]() mutable { turn.resolve(); });
    co_await turn;
}

// Rethrowing is how the stored exception's type is inspected.
std::string messageOr(std::exception_ptr error, const char* fallback) {
    try {
        std::rethrow_exception(error);
    } catch (const FormatError& format) {
        return format.message();
    } catch (...) {
        return fallback;
    }
}

bool isCancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const VoiceCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace lumaret::voice_detail
