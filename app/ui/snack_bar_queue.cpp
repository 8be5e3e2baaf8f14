/*
 * Shows one message at a time from a queue, each for its own time, using timers from the
 * TimerFactory it was given. While a timer is running, a new message waits in the queue. next()
 * shows the front entry and arms a timer that calls next() again, and an empty queue clears the
 * text.
 */
#include "ui/snack_bar_queue.h"

#include "ui/shown_text.h"

#include "core/errors.h"
#include "core/text_util.h"
#include "engine/chat_controller.h"

namespace lumaret {

// Shows an Error's message when userFacingMessage gives a text for it. Every other error, and an
// Error it gives none for, becomes kGenericFailure.
QString errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& own) {
        if (const std::optional<std::string> text = userFacingMessage(own.message())) {
            return QString::fromStdString(*text);
        }
        return kGenericFailure;
    } catch (...) {
        return kGenericFailure;
    }
}

SnackBarQueue::SnackBarQueue(std::shared_ptr<TimerFactory> timers, QObject* parent)
    : QObject(parent), _timers(std::move(timers)) {}

SnackBarQueue::~SnackBarQueue() = default;

// Transport and connection changes and a cancelled voice action are dropped without a message.
// Every other error is shown through errorText.
void SnackBarQueue::showError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const TransportChangedException&) {
        return;
    } catch (const ChatController::ConnectionChanged&) {
        return;
    } catch (const VoiceCancelled&) {
        return;
    } catch (...) {
    }
    showText(errorText(error));
}

void SnackBarQueue::showText(const QString& text) {
    showText(text, kShowMs);
}

void SnackBarQueue::showText(const QString& text, std::int64_t showMs) {
    // A failure may carry a service's text of any length.
    _queue.push_back({shownText(text, kShownNoticeUnits), showMs});
    // No running timer means nothing is on screen, so the new entry is shown at once.
    if (!_timer) {
        next();
    }
}

void SnackBarQueue::dismiss() {
    if (_timer) {
        next();
    }
}

void SnackBarQueue::next() {
    if (_queue.empty()) {
        _timer.reset();
        _text.clear();
    } else {
        const Entry entry = _queue.front();
        _queue.pop_front();
        _text = entry.text;
        // The timer's callback uses this, so it relies on _timer being owned by and destroyed with
        // the queue.
        _timer = _timers->singleShot(entry.showMs, [this] { next(); });
    }
    Q_EMIT changed();
}

} // namespace lumaret
