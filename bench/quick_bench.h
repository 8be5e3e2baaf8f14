#pragma once

// What the view benchmarks share: the GUI application (offscreen, software renderer), waiting
// for an event, and the process's resident memory.

#include "ui/control_style.h"
#include "ui/quick_view_helpers.h"

#include <QByteArray>
#include <QFile>
#include <QGuiApplication>

#include <functional>

namespace lumaret::bench {

// The views need a GUI application, made before any benchmark can make a plain one.
inline const bool kGuiApplication = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    static int argc = 1;
    static char name[] = "lumaret_bench";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    useControlStyle();
    return app != nullptr;
}();

// Waits for an event with a generous bound, delivering the deletions views asked for meanwhile.
inline bool waitFor(const std::function<bool()>& done) {
    return test::waitWithDeletes(done, 30000);
}

inline long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').front().toLong();
        }
    }
    return -1;
}

} // namespace lumaret::bench
