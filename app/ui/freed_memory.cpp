#include "ui/freed_memory.h"

#include <QCoreApplication>
#include <QTimer>

#include <malloc.h>

namespace lumaret {

namespace {

// Long enough for a page's leaving transition and its deferred deletion.
constexpr int kSettleMs = 500;

} // namespace

void releaseFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void releaseFreedMemorySoon() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    // One timer for the process, owned by the application.
    static QTimer* timer = [app] {
        auto* made = new QTimer(app);
        made->setSingleShot(true);
        made->setInterval(kSettleMs);
        QObject::connect(made, &QTimer::timeout, made, [] { releaseFreedMemory(); });
        return made;
    }();
    timer->start();
}

} // namespace lumaret
