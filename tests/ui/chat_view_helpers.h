#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

namespace lumaret::test {

// Processes events, deferred deletions included (closed sheets delete themselves), until `done`
// holds; waits for an event, never for a machine's speed.
inline bool waitForView(const std::function<bool()>& done, int limitMs = 15000) {
    QDeadlineTimer deadline(limitMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

} // namespace lumaret::test
