#pragma once

#include "core/async/clock.h"
#include "core/async/timer_factory.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace lumaret {

namespace detail {
struct FakeTimerQueue;
}

// Timers on a FakeClock's monotonic time. Nothing fires until advance(): then every timer due
// within the step fires in time order (ties in creation order), with the clock set to the
// timer's due time while its callback runs, including timers scheduled by those callbacks.
// Callbacks run inline, so a sleeping coroutine resumes inside advance().
class FakeTimerFactory final : public TimerFactory {
public:
    explicit FakeTimerFactory(FakeClock& clock);
    ~FakeTimerFactory() override;
    FakeTimerFactory(const FakeTimerFactory&) = delete;
    FakeTimerFactory& operator=(const FakeTimerFactory&) = delete;

    std::unique_ptr<Timer> singleShot(std::int64_t ms, std::function<void()> callback) override;
    std::unique_ptr<Timer> periodic(std::int64_t intervalMs, std::function<void()> callback) override;

    // Moves the clock `ms` forward, firing due timers on the way. Must not be called from a
    // timer callback (raises StateError).
    void advance(std::int64_t ms);

    // Timers that can still fire.
    std::size_t activeCount() const;
    // Monotonic time at which the next timer fires, if any.
    std::optional<std::int64_t> nextDueMs() const;

private:
    std::unique_ptr<Timer> add(std::int64_t ms, std::int64_t intervalMs, std::function<void()> callback);

    FakeClock& _clock;
    // Shared with the timer handles, which may outlive the factory.
    std::shared_ptr<detail::FakeTimerQueue> _queue;
    bool _advancing = false;
};

} // namespace lumaret
