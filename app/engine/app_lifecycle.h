#pragma once

#include <QObject>

namespace lumaret {

// The application's lifecycle as the UI toolkit reports it. Inactive and hidden windows still
// count as foreground; paused and detached do not.
enum class LifecycleState { Resumed, Inactive, Hidden, Paused, Detached };

inline bool isForeground(LifecycleState state) {
    return state == LifecycleState::Resumed || state == LifecycleState::Inactive ||
           state == LifecycleState::Hidden;
}

// Where the engine hears about lifecycle changes. The application shell forwards the toolkit's
// state into it; the engine library itself links no GUI module, so it cannot ask the toolkit.
class AppLifecycle : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    void report(LifecycleState state) { Q_EMIT stateChanged(state); }

Q_SIGNALS:
    void stateChanged(lumaret::LifecycleState state);
};

} // namespace lumaret
