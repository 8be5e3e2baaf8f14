#pragma once

#include <QQuickView>
#include <QString>

#include <memory>

namespace lumaret::host {

// A small window that tells the user why the program cannot start, with a button that closes it.
// The program ends when it is closed (it is the last window).
class StartupFailureWindow {
public:
    explicit StartupFailureWindow(const QString& message);

    QQuickView& view() { return *_view; }
    void show();

private:
    std::unique_ptr<QQuickView> _view;
};

} // namespace lumaret::host
