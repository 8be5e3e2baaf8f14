#include "core/async/timer_factory.h"

#include <coroutine>

namespace lumaret {

namespace {

class SleepAwaiter {
public:
    SleepAwaiter(TimerFactory& timers, std::int64_t ms) : _timers(timers), _ms(ms) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) {
        _timer = _timers.singleShot(_ms, [waiter]() { waiter.resume(); });
    }
    void await_resume() const noexcept {}

private:
    TimerFactory& _timers;
    std::int64_t _ms;
    // Lives in the coroutine frame until the sleep ends. Shared: with QCoro 0.8's await_transform,
    // g++ 12 copies (lvalue) or moves (prvalue) the awaiter before using it.
    std::shared_ptr<Timer> _timer;
};

} // namespace

QCoro::Task<> sleep(TimerFactory& timers, std::int64_t ms) {
    co_await SleepAwaiter(timers, ms);
}

} // namespace lumaret
