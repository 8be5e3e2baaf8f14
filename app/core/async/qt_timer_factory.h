#pragma once

#include "core/async/timer_factory.h"

namespace lumaret {

// Timers backed by QTimer (precise timer type) on the calling thread's event loop.
class QtTimerFactory final : public TimerFactory {
public:
    std::unique_ptr<Timer> singleShot(std::int64_t ms, std::function<void()> callback) override;
    std::unique_ptr<Timer> periodic(std::int64_t intervalMs, std::function<void()> callback) override;
};

} // namespace lumaret
