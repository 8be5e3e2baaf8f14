#include "core/async/event_queue.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace lumaret::detail {

void postToEventLoop(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        // Without an application there is no queue to post to; running now beats never running.
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

} // namespace lumaret::detail
