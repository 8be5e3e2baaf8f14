/*
 * Provides the Qt timer factory that default time limits share, created on first use.
 */
#include "services/time_limit.h"

#include "core/async/qt_timer_factory.h"

namespace lumaret {

TimerFactory& qtTimers() {
    static QtTimerFactory timers;
    return timers;
}

} // namespace lumaret
