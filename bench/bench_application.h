#pragma once

// The one Qt application object the controller benchmarks need for their event loop.

#include <QCoreApplication>

namespace lumaret::bench {

inline void ensureApplication() {
    static int argc = 1;
    static char name[] = "lumaret_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

} // namespace lumaret::bench
