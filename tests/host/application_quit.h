#pragma once

#include <QGuiApplication>
#include <QTimer>

namespace lumaret::test {

// Runs the application's event loop until the program ends (its last window closed); false when
// it still runs after `limitMs`.
inline bool applicationEndsWithin(int limitMs) {
    bool stillRunning = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&] {
        stillRunning = true;
        QGuiApplication::quit();
    });
    limit.start(limitMs);
    QGuiApplication::exec();
    return !stillRunning;
}

} // namespace lumaret::test
